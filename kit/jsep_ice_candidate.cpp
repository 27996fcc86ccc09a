/*
 * Creates JsepIceCandidate objects from signalling fields and writes their candidate back as an
 * SDP line; creation fails, with a log line, on bad input.
 */
#include "common/logging.h"
#include "kit/jsep.h"

namespace webrtc {

JsepIceCandidate::JsepIceCandidate(std::string sdpMid, int sdpMLineIndex, cricket::Candidate candidate)
    : sdp_mid_(std::move(sdpMid)), sdp_mline_index_(sdpMLineIndex), candidate_(std::move(candidate)) {}

bool JsepIceCandidate::ToString(std::string* out) const {
  if (!out) return false;
  *out = cricket::WriteCandidate(candidate_);
  return true;
}

IceCandidateInterface* CreateIceCandidate(const std::string& sdpMid, int sdpMLineIndex, const std::string& sdp) {
  cricket::Candidate candidate;
  std::string why;
  // The mid and the index are checked before parsing, so a failure there leaves why empty. A
  // 40-character mid or an index of -1 gives the generic message.
  if (sdpMid.size() > 32 || sdpMLineIndex < 0 || !cricket::ParseCandidate(sdp, &candidate, &why)) {
    if (why.empty()) why = "invalid sdpMid or sdpMLineIndex";
    quvo::logging::Log(quvo::logging::Warning, "JsepIceCandidate::Initialize() - " + why, FILLOG);
    return nullptr;
  }
  return new JsepIceCandidate(sdpMid, sdpMLineIndex, std::move(candidate));
}

}  // namespace webrtc
