#pragma once
// Session descriptions as SDP text (audio, BUNDLE, rtcp-mux, ICE, DTLS-SRTP).
//
// Parsing is bounds-checked and refuses oversized or truncated input with a
// clear error; attribute lines it does not know are ignored, so a browser's
// offer (header extensions, ssrc groups, rtcp-fb, ...) is accepted. Pure
// functions: callable from any thread.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cricket {

// Limits on what a peer may send; far above what a browser offers.
inline constexpr size_t kMaxSdpBytes = 256 * 1024;
inline constexpr size_t kMaxSdpLineBytes = 4096;
inline constexpr size_t kMaxMediaSections = 16;
inline constexpr size_t kMaxCodecsPerSection = 128;
inline constexpr size_t kMaxCandidatesPerSection = 64;
inline constexpr size_t kMaxSsrcsPerSection = 64;

// One ICE candidate as carried in "a=candidate:" lines.
struct Candidate {
  std::string foundation;
  int component = 1;
  std::string protocol;  // "udp" or "tcp", lower case
  uint32_t priority = 0;
  std::string address;   // numeric IPv4 or IPv6
  int port = 0;
  std::string type;      // "host", "srflx", "prflx" or "relay"
  std::string related_address;
  int related_port = 0;
  std::string tcptype;
  uint32_t generation = 0;
  std::string username;  // the "ufrag" extension, when given

  bool operator==(const Candidate&) const = default;
};

struct AudioCodec {
  int id = 0;  // payload type
  std::string name;
  int clockrate = 0;
  int bitrate = 0;
  int channels = 1;
  int preference = 0;
  std::map<std::string, std::string> params;  // fmtp parameters, key order
  std::vector<std::string> feedback;           // rtcp-fb values

  bool operator==(const AudioCodec&) const = default;
};

struct RtpHeaderExtension {
  int id = 0;
  std::string uri;
  bool operator==(const RtpHeaderExtension&) const = default;
};

enum class MediaDirection { kSendRecv, kSendOnly, kRecvOnly, kInactive };

// One m-section.
struct MediaContent {
  std::string media;     // "audio", "video", "application", ...
  std::string protocol;  // e.g. "UDP/TLS/RTP/SAVPF"
  int port = 9;
  bool rejected = false;  // port 0
  std::string mid;
  std::vector<AudioCodec> codecs;  // in the order of the m-line's formats
  std::vector<std::string> formats;  // the m-line's formats of non-RTP sections
  std::vector<RtpHeaderExtension> extensions;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_algorithm;  // lower case, e.g. "sha-256"
  std::string fingerprint;            // upper-case hex pairs joined by ':'
  std::string setup;                  // "actpass", "active" or "passive"
  bool rtcp_mux = false;
  MediaDirection direction = MediaDirection::kSendRecv;
  int ptime = 0;  // ms, 0 when absent
  std::vector<uint32_t> ssrcs;
  std::string cname;
  std::string msid_stream;
  std::string msid_track;
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;

  bool IsAudio() const { return media == "audio"; }
};

struct SessionDescription {
  std::string session_id = "0";
  std::string session_version = "0";
  std::vector<std::string> bundle_group;  // mids of "a=group:BUNDLE"
  bool ice_trickle = false;
  std::vector<MediaContent> contents;

  const MediaContent* FirstAudio() const;
  MediaContent* FirstAudio();
};

struct SdpParseError {
  int line = 0;           // 1-based, 0 when the error is not of one line
  std::string description;
  std::string ToString() const;
};

// Parses a whole description. Session-level ICE credentials, fingerprint and
// setup are copied into every m-section that has none of its own.
bool ParseSdp(const std::string& text, SessionDescription* out, SdpParseError* error);
std::string WriteSdp(const SessionDescription& description);

// "candidate:..." with or without the leading "a=" (and without line end).
bool ParseCandidate(const std::string& line, Candidate* out, std::string* error);
// "candidate:..." without "a=".
std::string WriteCandidate(const Candidate& candidate);

// Formats a digest as upper-case hex pairs joined by ':'.
std::string FormatFingerprint(const uint8_t* digest, size_t length);

}  // namespace cricket
