#pragma once
// The texts a server writes on the FTP control connection (RFC 959 4.2):
// reply lines cut from the byte stream with the client's length limit,
// multi-line replies, and the port of a passive-mode reply. Pure: no sockets,
// no state beyond the objects themselves; any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quvo::utilities {

// A line that has gone on this long without its line feed is given up: no
// server sends such a line, and reading it to its end could take for ever.
inline constexpr size_t kFtpMaxLineBytes = 8192;
// A multi-line reply that has not ended after this many lines is given up.
inline constexpr size_t kFtpMaxReplyLines = 100;

// Cuts one reply line out of bytes as they arrive, in as many pieces as the
// connection delivers them.
class FtpLineScanner {
 public:
  // A line longer than limit - 1 bytes with its line feed (and any CR before
  // it) is too long to keep.
  explicit FtpLineScanner(size_t limit) : limit_(limit) {}

  // Consumes data[*pos .. end) up to and including the first line feed.
  // True once the line has ended; line() then holds it with any CR before the
  // line feed removed and one "\n" at its end, or nothing when it was too
  // long (the whole line is consumed even so, so that the next reply is read
  // in step). Also true, with abandoned() set and nothing consumed past it,
  // once kFtpMaxLineBytes bytes have come without a line feed: the reader
  // then gives the connection up.
  bool Scan(const char* data, size_t* pos, size_t end);

  // The line once Scan returned true, else what has arrived of it so far.
  const std::string& line() const { return line_; }
  bool overlong() const { return overlong_; }
  bool abandoned() const { return abandoned_; }

 private:
  size_t limit_;
  size_t consumed_ = 0;
  std::string line_;
  bool overlong_ = false;
  bool abandoned_ = false;
};

// Follows the lines of one reply: a first line "ddd-..." opens a multi-line
// reply that the first later line beginning with the same three characters
// and a blank closes; any other first line is the whole reply.
class FtpReplyAssembler {
 public:
  // True when line completes the reply; last() is then the line that decides
  // it (the last one). Also true, with tooManyLines() set, when the reply
  // reaches kFtpMaxReplyLines lines without its closing one: the reply has
  // failed and the reader gives the connection up.
  bool Add(const std::string& line);
  const std::string& last() const { return last_; }
  bool tooManyLines() const { return tooManyLines_; }

 private:
  std::string last_;
  std::string closing_;  // "ddd " while a multi-line reply is open
  size_t lines_ = 0;
  bool tooManyLines_ = false;
};

// The data port of a passive-mode reply "227 ... (h1,h2,h3,h4,p1,p2)". The
// host numbers are checked but not returned: data goes to the control
// connection's peer. Nullopt when the six numbers are not there, one is above
// 255, or the port is 0.
std::optional<uint16_t> ParsePassivePort(const std::string& reply);

// The size a preliminary reply announces for the coming data, as in
// "150 Opening BINARY mode data connection for x (73897 bytes).": the last
// "(" followed by decimal digits, a blank and "bytes" (any case). Nullopt
// when there is none, or the number has more than 18 digits.
std::optional<int64_t> ParseAnnouncedSize(const std::string& reply);

// The size in a reply to "SIZE" (RFC 3659): "213", a blank, decimal digits,
// then nothing but blanks or the line end. Nullopt otherwise, or when the
// number has more than 18 digits.
std::optional<int64_t> ParseSizeReply(const std::string& reply);

}  // namespace quvo::utilities
