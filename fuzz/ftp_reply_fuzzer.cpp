// What an FTP server writes on the control connection: reply lines cut as
// the client cuts them, multi-line replies assembled, each reply's passive
// address, announced size and SIZE reply read. A line without end or a
// reply with too many lines is given up, as the client gives the connection
// up. The same bytes arriving one at a time must give the same replies as in
// the client's 1024-byte reads.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "transfer/ftp_client.h"
#include "transfer/ftp_reply.h"

namespace {

using quvo::utilities::FtpClient;

struct Reply {
  std::string last;
  bool passive = false;
  uint16_t port = 0;
  int64_t announced = -1;
  int64_t sized = -1;
  bool givenUp = false;  // an endless line or a reply with too many lines
  bool operator==(const Reply&) const = default;
};

std::vector<Reply> ReadReplies(const std::string& bytes, size_t chunk) {
  using namespace quvo::utilities;
  using quvo::fuzz::Check;
  std::vector<Reply> replies;
  FtpReplyAssembler assembler;
  FtpLineScanner scanner(FtpClient::kMaxReplyLength);
  size_t lineBytes = 0;
  for (size_t start = 0; start < bytes.size(); start += chunk) {
    const size_t end = std::min(bytes.size(), start + chunk);
    size_t pos = start;
    while (pos < end) {
      const size_t before = pos;
      const bool ended = scanner.Scan(bytes.data(), &pos, end);
      lineBytes += pos - before;
      Check(lineBytes <= kFtpMaxLineBytes, "no line is read past the cap");
      if (!ended) break;
      if (scanner.abandoned()) {
        Check(lineBytes == kFtpMaxLineBytes, "an endless line is given up at the cap");
        Reply reply;
        reply.givenUp = true;
        replies.push_back(reply);
        return replies;  // the connection is given up
      }
      const std::string line = scanner.line();
      Check(line.empty() || line.back() == '\n', "a line ends in its line feed");
      Check(line.size() < FtpClient::kMaxReplyLength, "a line fits the reply limit");
      scanner = FtpLineScanner(FtpClient::kMaxReplyLength);
      lineBytes = 0;
      if (!assembler.Add(line)) continue;
      Reply reply{assembler.last()};
      if (assembler.tooManyLines()) {
        reply.givenUp = true;
        replies.push_back(reply);
        return replies;
      }
      if (auto port = ParsePassivePort(reply.last)) {
        Check(*port != 0, "a passive port is never 0");
        reply.passive = true;
        reply.port = *port;
      }
      if (auto size = ParseAnnouncedSize(reply.last)) {
        Check(*size >= 0, "an announced size is never negative");
        reply.announced = *size;
      }
      if (auto size = ParseSizeReply(reply.last)) {
        Check(*size >= 0 && reply.last.compare(0, 4, "213 ") == 0, "a size reply is a 213 with a number");
        reply.sized = *size;
      }
      replies.push_back(reply);
    }
  }
  // The connection closes: a last line without its line feed still counts.
  if (!scanner.line().empty() && !scanner.overlong() && assembler.Add(scanner.line())) {
    replies.push_back(Reply{assembler.last()});
  }
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<Reply> inReads = ReadReplies(bytes, FtpClient::kControlBufferSize);
  quvo::fuzz::Check(ReadReplies(bytes, 1) == inReads, "replies do not depend on how the bytes arrive");
  return 0;
}
