/*
 * Reads /proc to find the running program's file and to count processes whose executable has a
 * given base name. Both go through ReadLink, which drops the " (deleted)" suffix the kernel adds
 * to a replaced or removed file.
 */
#include "platform/processes.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace quvo::platform {
namespace {

std::string ReadLink(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer) - 1);
  // readlink adds no terminator, so the string is built from the returned length n.
  if (n <= 0) return "";
  std::string target(buffer, static_cast<size_t>(n));
  // A replaced or removed program file still names the running process.
  const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    target.resize(target.size() - deleted.size());
  return target;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ExecutablePath() { return ReadLink("/proc/self/exe"); }

int CountProcessesNamed(const std::string& name) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return 0;
  int count = 0;
  while (dirent* entry = ::readdir(proc.get())) {
    // Only numeric entries of /proc are processes, so "self" is skipped and the caller is not
    // counted twice.
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    // A process whose exe link cannot be read, or that has ended by now, gives "" and is not
    // counted.
    std::string exe = ReadLink(std::string("/proc/") + entry->d_name + "/exe");
    if (!exe.empty() && BaseName(exe) == name) ++count;
  }
  return count;
}

}  // namespace quvo::platform
