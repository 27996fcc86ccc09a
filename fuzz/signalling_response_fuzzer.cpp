// What the signalling server sends back on either connection: the response
// framed as the bytes arrive, then read as the sign-in's peer list and as a
// long-poll's sender and message, the way the client reads them.
#include <string>

#include "fuzz/fuzz_support.h"
#include "signalling/signalling_protocol.h"

namespace {

constexpr int kMyId = 7;

// The client frames after every read; a read brings at most this many bytes.
constexpr size_t kReadChunk = 4096;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quvo::signalling;
  using quvo::fuzz::Check;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  std::string buffer;
  ResponseFraming framing;
  for (size_t pos = 0; pos < bytes.size() && framing.kind == ResponseFraming::kIncomplete; pos += kReadChunk) {
    buffer.append(bytes, pos, kReadChunk);
    framing = FrameResponse(buffer);
  }
  if (framing.kind != ResponseFraming::kComplete) return 0;
  Check(framing.headerEnd + 4 + framing.contentLength <= buffer.size(), "a complete response is all there");
  Check(buffer.compare(framing.headerEnd, 4, "\r\n\r\n") == 0, "the header ends where framing says");
  const std::string response = buffer.substr(0, framing.headerEnd + 4 + framing.contentLength);

  if (ResponseStatus(response) != 200) return 0;
  const std::string body = response.substr(framing.headerEnd + 4);

  std::string rejected;
  for (const auto& [id, name] : ParsePeerIdList(body, kMyId, &rejected)) {
    Check(id != kMyId, "the client is not its own peer");
    Check(ParsePeerId(std::to_string(id)) == id, "a listed peer id reads back");
  }

  const std::optional<std::string> sender = ReplyIdText(body);
  if (!sender || !ParsePeerId(*sender)) return 0;
  const std::optional<std::string> message = CutPeerMessage(response);
  if (!message) return 0;
  FixCandidateGeneration(*message);
  return 0;
}
