/*
 * Holds a JSEP description type together with its parsed SessionDescription, and builds one from
 * signalling text. CreateSessionDescription checks the type, parses through Initialize, logs any
 * failure and hands the new object to the caller, who then owns it. AddCandidate places trickled
 * candidates into m-sections of the held description.
 */
#include "common/logging.h"
#include "kit/jsep.h"

namespace webrtc {

const char SessionDescriptionInterface::kOffer[] = "offer";
const char SessionDescriptionInterface::kPrAnswer[] = "pranswer";
const char SessionDescriptionInterface::kAnswer[] = "answer";

JsepSessionDescription::JsepSessionDescription(std::string type) : type_(std::move(type)) {}

JsepSessionDescription::JsepSessionDescription(std::string type, cricket::SessionDescription description)
    : type_(std::move(type)), description_(std::move(description)) {}

bool JsepSessionDescription::Initialize(const std::string& sdp, SdpParseError* error) {
  cricket::SdpParseError why;
  if (!cricket::ParseSdp(sdp, &description_, &why)) {
    if (error) {
      error->line = why.line > 0 ? "line " + std::to_string(why.line) : std::string();
      error->description = why.description;
    }
    return false;
  }
  return true;
}

bool JsepSessionDescription::AddCandidate(const IceCandidateInterface* candidate) {
  if (!candidate) return false;
  auto& contents = description_.contents;
  cricket::MediaContent* target = nullptr;
  if (!candidate->sdp_mid().empty()) {
    for (auto& c : contents) {
      // There is no break, so when two sections share a mid the later one is chosen.
      if (c.mid == candidate->sdp_mid()) target = &c;
    }
  }
  // The index is tried when the mid is empty or matches no section.
  if (!target && candidate->sdp_mline_index() >= 0 &&
      static_cast<size_t>(candidate->sdp_mline_index()) < contents.size())
    target = &contents[candidate->sdp_mline_index()];
  // The cap is checked before duplicates, so a duplicate sent to a full section returns false.
  if (!target || target->candidates.size() >= cricket::kMaxCandidatesPerSection) return false;
  for (auto& existing : target->candidates) {
    // An exact duplicate is reported as added without being stored again.
    if (existing == candidate->candidate()) return true;
  }
  target->candidates.push_back(candidate->candidate());
  return true;
}

bool JsepSessionDescription::ToString(std::string* out) const {
  if (!out) return false;
  *out = cricket::WriteSdp(description_);
  return true;
}

SessionDescriptionInterface* CreateSessionDescription(const std::string& type, const std::string& sdp) {
  return CreateSessionDescription(type, sdp, nullptr);
}

SessionDescriptionInterface* CreateSessionDescription(const std::string& type, const std::string& sdp,
                                                      SdpParseError* error) {
  if (type != SessionDescriptionInterface::kOffer && type != SessionDescriptionInterface::kAnswer &&
      type != SessionDescriptionInterface::kPrAnswer) {
    // The type is matched exactly, case included, and at most 32 of its characters are logged.
    quvo::logging::Log(quvo::logging::Warning,
                       "JsepSessionDescription::Initialize() - Unknown description type: " + type.substr(0, 32),
                       FILLOG);
    if (error) error->description = "unknown description type";
    return nullptr;
  }
  auto description = std::make_unique<JsepSessionDescription>(type);
  SdpParseError why;
  if (!description->Initialize(sdp, &why)) {
    quvo::logging::Log(quvo::logging::Warning,
                       "JsepSessionDescription::Initialize() - Failed to parse SDP: " +
                           (why.line.empty() ? std::string() : why.line + ": ") + why.description,
                       FILLOG);
    if (error) *error = why;
    return nullptr;
  }
  // Ownership passes to the caller; on the failure paths the unique_ptr deletes the object.
  return description.release();
}

}  // namespace webrtc
