// A peer's session description, through the entry its offer or answer takes
// (the text of its "sdp" member). What parses must write out as a
// description that parses again to the same text.
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "kit/jsep.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quvo::fuzz::Check;
  const std::string sdp(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<webrtc::SessionDescriptionInterface> description(
      webrtc::CreateSessionDescription(webrtc::SessionDescriptionInterface::kOffer, sdp));
  if (!description) return 0;

  std::string written;
  Check(description->ToString(&written), "a parsed description writes");
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> again(
      webrtc::CreateSessionDescription(webrtc::SessionDescriptionInterface::kAnswer, written, &error));
  if (!again) {
    std::fprintf(stderr, "%s: %s\n---\n%s---\n", error.line.c_str(), error.description.c_str(), written.c_str());
    quvo::fuzz::Fail("a written description parses");
  }
  std::string rewritten;
  again->ToString(&rewritten);
  Check(rewritten == written, "a written description reads back the same");

  // The peer's candidates trickle into the description it sent.
  const auto* first = description->description()->FirstAudio();
  if (first && !first->candidates.empty()) {
    webrtc::JsepIceCandidate candidate(first->mid, 0, first->candidates.front());
    Check(description->AddCandidate(&candidate), "a known candidate is accepted again");
  }
  return 0;
}
