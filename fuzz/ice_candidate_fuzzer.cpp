// A peer's trickled candidate: the first line is its "sdpMid", the rest its
// "candidate" text. What parses is added to a description with one audio
// section, and its written form must parse to the same candidate.
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "kit/jsep.h"

namespace {

// A fixed offer with one audio section tagged mid 0, so section index 0 always exists for
// AddCandidate.
const char kOffer[] =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Fx3o\r\n"
    "a=ice-pwd:P0vXAvCqxlhlm2OqQ/AnBplf\r\n"
    "a=fingerprint:sha-256 "
    "3C:4A:AB:52:4E:DE:3C:E3:53:5A:1B:16:C4:98:9D:91:0E:6C:1C:C7:CE:7A:D9:F8:73:C1:2B:35:0C:30:5E:63\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quvo::fuzz::Check;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t newline = text.find('\n');
  // Input 0, a line feed, then foo gives mid "0" and candidate text "foo"; input with no line feed
  // gives an empty mid and the whole text as the candidate.
  const std::string mid = newline == std::string::npos ? std::string() : text.substr(0, newline);
  const std::string line = newline == std::string::npos ? text : text.substr(newline + 1);

  std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(mid, 0, line));
  // Text that does not parse as a candidate is an expected outcome, not a finding.
  if (!candidate) return 0;

  std::string written;
  Check(candidate->ToString(&written), "a parsed candidate writes");
  // The round trip: what ToString wrote must parse again with the same mid and index.
  std::unique_ptr<webrtc::IceCandidateInterface> again(webrtc::CreateIceCandidate(mid, 0, written));
  if (!again) {
    // The written text is printed before aborting so the finding shows what failed to parse.
    std::fprintf(stderr, "written: %s\n", written.c_str());
    quvo::fuzz::Fail("a written candidate parses");
  }
  Check(again->candidate() == candidate->candidate(), "a written candidate reads back the same");

  std::unique_ptr<webrtc::SessionDescriptionInterface> description(
      webrtc::CreateSessionDescription(webrtc::SessionDescriptionInterface::kOffer, kOffer));
  Check(description != nullptr, "the fixed offer parses");
  // The candidate goes in at index 0, the audio section; a refusal here is a finding.
  Check(description->AddCandidate(candidate.get()), "index 0 names the audio section");
  std::string sdp;
  description->ToString(&sdp);
  // The description now carries the candidate as an SDP line, and the whole text must parse again.
  std::unique_ptr<webrtc::SessionDescriptionInterface> withCandidate(
      webrtc::CreateSessionDescription(webrtc::SessionDescriptionInterface::kOffer, sdp));
  Check(withCandidate != nullptr, "a description with an added candidate parses");
  return 0;
}
