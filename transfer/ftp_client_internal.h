#pragma once
// Small helpers that the FTP client's source files share. Not for use
// outside the client.
#include <unistd.h>

#include <cstring>
#include <string>

namespace quvo::utilities::ftp_internal {

// The system's text for an error, as a last-reply line.
inline std::string ErrnoText(int error) { return std::string(std::strerror(error)) + "\n"; }

inline void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace quvo::utilities::ftp_internal
