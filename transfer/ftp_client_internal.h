#pragma once
// Small helpers that the FTP client's source files share. Not for use
// outside the client.
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/logging.h"

namespace quvo::utilities::ftp_internal {

// The system's text for an error, as a last-reply line.
inline std::string ErrnoText(int error) { return std::string(std::strerror(error)) + "\n"; }

// A last reply (the server's, or our own error text) as a diagnostic prints
// it: on one line, its line end dropped, escaped as the log file holds it,
// so that nothing the server sent acts on the terminal.
inline std::string PrintableReply(std::string reply) {
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
  return quvo::logging::OneLineRecordText(reply);
}

inline void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace quvo::utilities::ftp_internal
