#include "transfer/ftp_reply.h"

#include <cstdio>

namespace quvo::utilities {

bool FtpLineScanner::Scan(const char* data, size_t* pos, size_t end) {
  while (*pos < end) {
    const char c = data[(*pos)++];
    if (c == '\n') {
      if (overlong_) {
        line_.clear();
        return true;
      }
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      line_.push_back('\n');
      return true;
    }
    if (line_.size() + 2 >= limit_) overlong_ = true;
    if (!overlong_) line_.push_back(c);
  }
  return false;
}

bool FtpReplyAssembler::Add(const std::string& line) {
  last_ = line;
  if (closing_.empty()) {
    if (line.size() >= 4 && line[3] == '-') {
      closing_ = line.substr(0, 3) + " ";
      return false;
    }
    return true;
  }
  if (line.compare(0, 4, closing_) != 0) return false;
  closing_.clear();
  return true;
}

std::optional<uint16_t> ParsePassivePort(const std::string& reply) {
  const size_t open = reply.find('(');
  unsigned v[6];
  if (open == std::string::npos ||
      std::sscanf(reply.c_str() + open + 1, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
    return std::nullopt;
  }
  for (unsigned x : v) {
    if (x > 255) return std::nullopt;
  }
  const unsigned port = v[4] * 256 + v[5];
  if (port == 0) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace quvo::utilities
