#pragma once
// JSEP session descriptions and ICE candidates: what the page's peers exchange
// as "type"/"sdp" and "sdpMid"/"sdpMLineIndex"/"candidate".
//
// Objects are immutable after creation except AddCandidate, which the owner
// (the peer connection, on the signalling thread) calls.
#include <memory>
#include <string>
#include <vector>

#include "kit/sdp.h"

namespace webrtc {

struct SdpParseError {
  std::string line;         // the offending line, or empty
  std::string description;  // what is wrong with it
};

class IceCandidateInterface {
 public:
  virtual ~IceCandidateInterface() = default;
  virtual std::string sdp_mid() const = 0;
  virtual int sdp_mline_index() const = 0;
  virtual const cricket::Candidate& candidate() const = 0;
  // The candidate as its SDP line (without "a=").
  virtual bool ToString(std::string* out) const = 0;
};

class SessionDescriptionInterface {
 public:
  static const char kOffer[];
  static const char kPrAnswer[];
  static const char kAnswer[];

  virtual ~SessionDescriptionInterface() = default;
  virtual cricket::SessionDescription* description() = 0;
  virtual const cricket::SessionDescription* description() const = 0;
  virtual std::string session_id() const = 0;
  virtual std::string session_version() const = 0;
  virtual std::string type() const = 0;
  // Adds the candidate to the m-section it names (by mid, else by index).
  virtual bool AddCandidate(const IceCandidateInterface* candidate) = 0;
  virtual size_t number_of_mediasections() const = 0;
  virtual bool ToString(std::string* out) const = 0;
};

class JsepIceCandidate : public IceCandidateInterface {
 public:
  JsepIceCandidate(std::string sdpMid, int sdpMLineIndex, cricket::Candidate candidate);
  std::string sdp_mid() const override { return sdp_mid_; }
  int sdp_mline_index() const override { return sdp_mline_index_; }
  const cricket::Candidate& candidate() const override { return candidate_; }
  bool ToString(std::string* out) const override;

 private:
  std::string sdp_mid_;
  int sdp_mline_index_;
  cricket::Candidate candidate_;
};

class JsepSessionDescription : public SessionDescriptionInterface {
 public:
  explicit JsepSessionDescription(std::string type);
  // Takes a parsed description.
  JsepSessionDescription(std::string type, cricket::SessionDescription description);

  // Parses sdp; false (with the reason) when it is not a valid description.
  bool Initialize(const std::string& sdp, SdpParseError* error);

  cricket::SessionDescription* description() override { return &description_; }
  const cricket::SessionDescription* description() const override { return &description_; }
  std::string session_id() const override { return description_.session_id; }
  std::string session_version() const override { return description_.session_version; }
  std::string type() const override { return type_; }
  bool AddCandidate(const IceCandidateInterface* candidate) override;
  size_t number_of_mediasections() const override { return description_.contents.size(); }
  bool ToString(std::string* out) const override;

 private:
  std::string type_;
  cricket::SessionDescription description_;
};

// Null (and a log line) when the type is unknown or the text does not parse.
SessionDescriptionInterface* CreateSessionDescription(const std::string& type, const std::string& sdp);
SessionDescriptionInterface* CreateSessionDescription(const std::string& type, const std::string& sdp,
                                                      SdpParseError* error);
// Null (and a log line) when the line is not a valid candidate.
IceCandidateInterface* CreateIceCandidate(const std::string& sdpMid, int sdpMLineIndex, const std::string& sdp);

}  // namespace webrtc
