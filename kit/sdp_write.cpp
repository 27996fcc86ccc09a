// SDP writing: the fields of the model, in the order browsers write them.
#include <cstdio>
#include <sstream>

#include "kit/sdp.h"

namespace cricket {
namespace {

// Any value without its own case, kSendRecv included, reaches the final return and is written as
// "sendrecv".
const char* DirectionName(MediaDirection d) {
  switch (d) {
    case MediaDirection::kSendOnly: return "sendonly";
    case MediaDirection::kRecvOnly: return "recvonly";
    case MediaDirection::kInactive: return "inactive";
    case MediaDirection::kSendRecv: break;
  }
  return "sendrecv";
}

}  // namespace

// Each byte becomes two uppercase hex digits, joined by colons: {0x0A, 0xFF} gives "0A:FF", and a
// length of 0 gives an empty string. The four-byte buffer holds the two digits and the terminator.
std::string FormatFingerprint(const uint8_t* digest, size_t length) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", digest[i]);
    if (i) out += ':';
    out += hex;
  }
  return out;
}

// Returns the attribute value without its "a=" prefix, which WriteSdp adds; the generation is
// written for every candidate.
std::string WriteCandidate(const Candidate& c) {
  std::ostringstream s;
  s << "candidate:" << c.foundation << ' ' << c.component << ' ' << c.protocol << ' ' << c.priority << ' '
    << c.address << ' ' << c.port << " typ " << c.type;
  // Either may come without the other; what came is written back.
  if (!c.related_address.empty()) s << " raddr " << c.related_address;
  // rport is written with a related address even when the port is 0, and on its own when only the
  // port is set.
  if (!c.related_address.empty() || c.related_port != 0) s << " rport " << c.related_port;
  if (!c.tcptype.empty()) s << " tcptype " << c.tcptype;
  s << " generation " << c.generation;
  if (!c.username.empty()) s << " ufrag " << c.username;
  return s.str();
}

// Writes the session lines first, then one media section per entry of contents, in their stored
// order, each line ending in CRLF. The origin line always carries 127.0.0.1.
std::string WriteSdp(const SessionDescription& d) {
  std::ostringstream s;
  s << "v=0\r\n"
    << "o=- " << d.session_id << ' ' << d.session_version << " IN IP4 127.0.0.1\r\n"
    << "s=-\r\n"
    << "t=0 0\r\n";
  // A section without a mid cannot be named in the group.
  std::string bundle;
  for (auto& mid : d.bundle_group) {
    if (!mid.empty()) bundle += ' ' + mid;
  }
  // Each kept mid is added with a leading space, so mids "0" and "1" give "a=group:BUNDLE 0 1".
  // The line is left out when no mid is non-empty.
  if (!bundle.empty()) s << "a=group:BUNDLE" << bundle << "\r\n";
  s << "a=msid-semantic: WMS\r\n";
  for (const auto& c : d.contents) {
    s << "m=" << c.media << ' ' << (c.rejected ? 0 : c.port) << ' ' << c.protocol;
    for (auto& codec : c.codecs) s << ' ' << codec.id;
    // The plain formats fill the m-line only for a section with no codecs.
    if (c.codecs.empty()) {
      for (auto& f : c.formats) s << ' ' << f;
    }
    s << "\r\n";
    s << "c=IN IP4 0.0.0.0\r\n";
    // A rejected section keeps only its m-line (port 0), its c-line and its mid: no ICE, DTLS,
    // direction or codec lines.
    if (c.rejected) {
      if (!c.mid.empty()) s << "a=mid:" << c.mid << "\r\n";
      continue;
    }
    s << "a=rtcp:9 IN IP4 0.0.0.0\r\n";
    for (auto& cand : c.candidates) s << "a=" << WriteCandidate(cand) << "\r\n";
    if (!c.ice_ufrag.empty()) s << "a=ice-ufrag:" << c.ice_ufrag << "\r\n";
    if (!c.ice_pwd.empty()) s << "a=ice-pwd:" << c.ice_pwd << "\r\n";
    // The trickle option comes from a session-wide flag but is repeated in each accepted section.
    if (d.ice_trickle) s << "a=ice-options:trickle\r\n";
    if (!c.fingerprint.empty()) s << "a=fingerprint:" << c.fingerprint_algorithm << ' ' << c.fingerprint << "\r\n";
    if (!c.setup.empty()) s << "a=setup:" << c.setup << "\r\n";
    if (!c.mid.empty()) s << "a=mid:" << c.mid << "\r\n";
    for (auto& ext : c.extensions) s << "a=extmap:" << ext.id << ' ' << ext.uri << "\r\n";
    s << "a=" << DirectionName(c.direction) << "\r\n";
    if (!c.msid_stream.empty()) s << "a=msid:" << c.msid_stream << ' ' << c.msid_track << "\r\n";
    if (c.rtcp_mux) s << "a=rtcp-mux\r\n";
    for (auto& codec : c.codecs) {
      // A format that came without an rtpmap line (a static payload type we
      // have no name for) is listed in the m-line only, as it came.
      if (!codec.name.empty()) {
        s << "a=rtpmap:" << codec.id << ' ' << codec.name << '/' << codec.clockrate;
        // The channel count is appended only above one, as in "opus/48000/2".
        if (codec.channels > 1) s << '/' << codec.channels;
        s << "\r\n";
      }
      for (auto& fb : codec.feedback) s << "a=rtcp-fb:" << codec.id << ' ' << fb << "\r\n";
      // Parameters are joined with ';' in the order codec.params iterates, as in "a=fmtp:111
      // minptime=10;useinbandfec=1".
      if (!codec.params.empty()) {
        s << "a=fmtp:" << codec.id << ' ';
        bool first = true;
        for (auto& [k, v] : codec.params) {
          if (!first) s << ';';
          s << k << '=' << v;
          first = false;
        }
        s << "\r\n";
      }
    }
    if (c.ptime > 0) s << "a=ptime:" << c.ptime << "\r\n";
    // Each SSRC gets the section's cname and msid, each line written only when its value is set.
    for (uint32_t ssrc : c.ssrcs) {
      if (!c.cname.empty()) s << "a=ssrc:" << ssrc << " cname:" << c.cname << "\r\n";
      if (!c.msid_stream.empty()) s << "a=ssrc:" << ssrc << " msid:" << c.msid_stream << ' ' << c.msid_track << "\r\n";
    }
    if (c.end_of_candidates) s << "a=end-of-candidates\r\n";
  }
  return s.str();
}

}  // namespace cricket
