/*
 * Parses what an FTP server writes on the control connection. FtpLineScanner is fed bytes across
 * several calls and keeps its progress between them. Each finished line goes to FtpReplyAssembler,
 * and the parse functions read the finished reply text.
 */
#include "transfer/ftp_reply.h"

#include <cctype>
#include <cstdio>

namespace quvo::utilities {

bool FtpLineScanner::Scan(const char* data, size_t* pos, size_t end) {
  // Once abandoned, every later call returns true at once and consumes nothing.
  if (abandoned_) return true;
  while (*pos < end) {
    // consumed_ counts the bytes dropped from an overlong line too, so such a line still reaches
    // the cap.
    if (consumed_ >= kFtpMaxLineBytes) {
      line_.clear();
      overlong_ = abandoned_ = true;
      return true;
    }
    ++consumed_;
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
    // With limit 8, at most six bytes are kept; a seventh, even a CR, marks the line overlong, so
    // a kept line plus its "\n" fits in limit - 1.
    if (line_.size() + 2 >= limit_) overlong_ = true;
    if (!overlong_) line_.push_back(c);
  }
  return false;
}

bool FtpReplyAssembler::Add(const std::string& line) {
  last_ = line;
  if (tooManyLines_) return true;
  if (closing_.empty()) {
    // "230-Welcome" opens a multi-line reply; closing_ becomes "230 ".
    if (line.size() >= 4 && line[3] == '-') {
      closing_ = line.substr(0, 3) + " ";
      lines_ = 1;
      return false;
    }
    return true;
  }
  // A line shorter than four characters compares unequal and does not close the reply.
  if (line.compare(0, 4, closing_) == 0) {
    closing_.clear();
    return true;
  }
  // lines_ counts the opening line too.
  if (++lines_ >= kFtpMaxReplyLines) {
    tooManyLines_ = true;
    return true;
  }
  return false;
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
  // For "(10,0,0,1,4,1)" the port is 4 * 256 + 1 = 1025.
  const unsigned port = v[4] * 256 + v[5];
  if (port == 0) return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::optional<int64_t> ParseAnnouncedSize(const std::string& reply) {
  // The last "(" is used, so an earlier "(" in a file name does not mislead.
  const size_t open = reply.rfind('(');
  if (open == std::string::npos) return std::nullopt;
  size_t at = open + 1;
  int64_t size = 0;
  size_t digits = 0;
  for (; at < reply.size() && reply[at] >= '0' && reply[at] <= '9'; ++at, ++digits) {
    // Eighteen digits always fit in int64_t, so the sum cannot overflow.
    if (digits == 18) return std::nullopt;
    size = size * 10 + (reply[at] - '0');
  }
  if (digits == 0 || at >= reply.size() || reply[at] != ' ') return std::nullopt;
  static const char kBytes[] = "bytes";
  for (size_t i = 0; i < 5; ++i) {
    if (at + 1 + i >= reply.size() || std::tolower(static_cast<unsigned char>(reply[at + 1 + i])) != kBytes[i])
      return std::nullopt;
  }
  return size;
}

std::optional<int64_t> ParseSizeReply(const std::string& reply) {
  // "213-", the opening of a multi-line reply, is rejected here.
  if (reply.compare(0, 4, "213 ") != 0) return std::nullopt;
  size_t at = 4;
  int64_t size = 0;
  size_t digits = 0;
  for (; at < reply.size() && reply[at] >= '0' && reply[at] <= '9'; ++at, ++digits) {
    if (digits == 18) return std::nullopt;
    size = size * 10 + (reply[at] - '0');
  }
  if (digits == 0) return std::nullopt;
  for (; at < reply.size(); ++at) {
    if (reply[at] != ' ' && reply[at] != '\r' && reply[at] != '\n') return std::nullopt;
  }
  return size;
}

}  // namespace quvo::utilities
