#pragma once
// XDG base folders. Both answer "" when neither the XDG variable nor HOME is set.
#include <string>

namespace quvo::platform {

std::string DataHome();    // $XDG_DATA_HOME, else $HOME/.local/share
std::string ConfigHome();  // $XDG_CONFIG_HOME, else $HOME/.config

}  // namespace quvo::platform
