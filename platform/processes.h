#pragma once
#include <string>

namespace quvo::platform {

// The running program's file, from /proc/self/exe; "" when unreadable.
std::string ExecutablePath();
// Number of running processes whose executable's base name is exactly name
// (case-sensitive). The calling process counts when its name matches.
int CountProcessesNamed(const std::string& name);

}  // namespace quvo::platform
