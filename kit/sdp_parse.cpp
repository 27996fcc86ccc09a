// SDP parsing. Every field is read through bounds-checked helpers; a value
// that does not fit its range is an error, never a wrap-around.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "kit/sdp.h"

namespace cricket {
namespace {

// Keeps empty fields, so "a::b" gives three parts and an empty string gives one empty part; Tokens
// drops them where they are not wanted.
std::vector<std::string> Split(const std::string& text, char delimiter) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(delimiter, start);
    out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// Splits at runs of spaces, dropping empty tokens.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> out;
  for (auto& t : Split(text, ' ')) {
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

template <class T>
bool ToNumber(const std::string& text, T min, T max, T* out) {
  // Input longer than 20 characters is refused before parsing. from_chars rejects a leading '+' or
  // space and reports an error on overflow instead of wrapping; the range check then keeps the
  // value inside T, so "70000" fails for a port with a maximum of 65535.
  if (text.empty() || text.size() > 20) return false;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12abc" is refused rather than read as 12.
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  if (value < static_cast<long long>(min) || value > static_cast<long long>(max)) return false;
  *out = static_cast<T>(value);
  return true;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool IsNumericAddress(const std::string& address) {
  unsigned char buffer[16];
  // Only literal IPv4 or IPv6 text passes, so a candidate address or raddr is never a host name.
  return inet_pton(AF_INET, address.c_str(), buffer) == 1 || inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

// ICE ufrag/pwd characters (ice-char: ALPHA / DIGIT / "+" / "/").
bool IsIceChars(const std::string& s) {
  // An empty string passes here; the caller checks the length bounds separately.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; });
}

// RFC 4566 token characters: visible ASCII except the separators
// space " ( ) , / : ; < = > ? @ [ \ ].
bool IsToken(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && !std::strchr("\"(),/:;<=>?@[\\]", c);
  });
}

bool IsFingerprint(const std::string& s) {
  // Hex pairs separated by ':'; at most 64 bytes (sha-512).
  auto parts = Split(s, ':');
  // A sha-256 digest gives 32 two-character parts; more than 64 parts are refused.
  if (parts.empty() || parts.size() > 64) return false;
  for (auto& p : parts) {
    if (p.size() != 2 || !std::isxdigit(static_cast<unsigned char>(p[0])) ||
        !std::isxdigit(static_cast<unsigned char>(p[1])))
      return false;
  }
  return true;
}

// Holds the state of one parse: the line number for errors, plus the ICE credentials, fingerprint
// and setup seen before the first m= line, which Run copies into sections at the end. Attributes
// after an m= line go to the newest section through Current.
class Parser {
 public:
  Parser(SessionDescription* out, SdpParseError* error) : out_(out), error_(error) {}

  bool Run(const std::string& text) {
    // Checked before any splitting, so oversized input costs no work.
    if (text.size() > kMaxSdpBytes) return Fail(0, "description larger than " + std::to_string(kMaxSdpBytes) + " bytes");
    size_t pos = 0;
    bool sawVersion = false, sawOrigin = false;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      size_t next = end == std::string::npos ? text.size() : end + 1;
      if (end == std::string::npos) end = text.size();
      // A line may be kMaxSdpLineBytes long plus a trailing \r, hence the +1 in the check below.
      // The copy is capped so a huge line is never copied whole, and lineNo_ is advanced first so
      // the error names that line.
      std::string line = text.substr(pos, std::min(end - pos, kMaxSdpLineBytes + 2));
      ++lineNo_;
      if (end - pos > kMaxSdpLineBytes + 1) return Fail(lineNo_, "line longer than " + std::to_string(kMaxSdpLineBytes) + " bytes");
      pos = next;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;  // tolerated (trailing blank lines)
      // "a=rtcp-mux" passes with type 'a' and value "rtcp-mux"; "ab", "=x" and "1=x" fail.
      if (line.size() < 2 || line[1] != '=' || !std::isalpha(static_cast<unsigned char>(line[0])))
        return Fail(lineNo_, "not of the form <type>=<value>");
      char type = line[0];
      std::string value = line.substr(2);
      if (lineNo_ == 1 && type != 'v') return Fail(lineNo_, "description must begin with v=");
      bool ok = true;
      switch (type) {
        case 'v':
          if (value != "0") return Fail(lineNo_, "unsupported version " + value);
          sawVersion = true;
          break;
        // A later o= line overwrites the session id and version of an earlier one.
        case 'o': ok = ParseOrigin(value); sawOrigin = true; break;
        case 'm': ok = ParseMediaLine(value); break;
        case 'a': ok = ParseAttribute(value); break;
        default: break;  // s, t, c, b, i, ...: nothing we need
      }
      if (!ok) return false;
    }
    // Empty or blank-only input reaches here with no v= line.
    if (!sawVersion) return Fail(0, "missing v= line");
    if (!sawOrigin) return Fail(0, "missing o= line");
    // Session-level values stand for every section that gives none.
    for (auto& c : out_->contents) {
      if (c.ice_ufrag.empty()) c.ice_ufrag = sessionUfrag_;
      if (c.ice_pwd.empty()) c.ice_pwd = sessionPwd_;
      // The algorithm is copied together with the digest, so a section never pairs its own
      // algorithm with the session's digest.
      if (c.fingerprint.empty()) {
        c.fingerprint = sessionFingerprint_;
        c.fingerprint_algorithm = sessionFingerprintAlg_;
      }
      if (c.setup.empty()) c.setup = sessionSetup_;
      // Formats without an rtpmap line: static payload types only. A
      // rejected section (port 0) only echoes the formats it declines.
      for (auto& codec : c.codecs) {
        // Types 0, 8 and 9 got names from the m= line, and other unnamed types below 96 are let
        // through. An unnamed dynamic type (96..127) in an accepted audio section fails the whole
        // parse.
        if (codec.name.empty() && codec.id >= 96 && c.IsAudio() && !c.rejected)
          return Fail(0, "dynamic payload type " + std::to_string(codec.id) + " without a=rtpmap");
      }
    }
    return true;
  }

 private:
  // Returns false so callers can write return Fail(...); error may be null, and then only the
  // result reports the failure.
  bool Fail(int line, std::string what) {
    if (error_) {
      error_->line = line;
      error_->description = std::move(what);
    }
    return false;
  }

  // Attributes before the first m= line see null here and count as session level.
  MediaContent* Current() { return out_->contents.empty() ? nullptr : &out_->contents.back(); }

  // Looks only in the newest section, so rtpmap, fmtp and rtcp-fb apply to the section they appear
  // in. When a payload type is listed twice, the first entry is used.
  AudioCodec* FindCodec(int id) {
    MediaContent* c = Current();
    if (!c) return nullptr;
    for (auto& codec : c->codecs) {
      if (codec.id == id) return &codec;
    }
    return nullptr;
  }

  bool ParseOrigin(const std::string& value) {
    auto t = Tokens(value);
    // The six fields are username, session id, version, network type, address type and address;
    // only id and version are kept, as strings, so no numeric range applies to them.
    if (t.size() != 6) return Fail(lineNo_, "o= line needs 6 fields");
    out_->session_id = t[1];
    out_->session_version = t[2];
    return true;
  }

  bool ParseMediaLine(const std::string& value) {
    auto t = Tokens(value);
    if (t.size() < 3) return Fail(lineNo_, "m= line needs media, port and protocol");
    if (out_->contents.size() >= kMaxMediaSections) return Fail(lineNo_, "too many m= sections");
    MediaContent c;
    c.media = t[0];
    // A port with a count, as in "9/2", keeps only the part before '/'.
    std::string portText = t[1].substr(0, t[1].find('/'));
    if (!ToNumber(portText, 0, 65535, &c.port)) return Fail(lineNo_, "invalid port in m= line");
    c.rejected = c.port == 0;
    c.protocol = t[2];
    // t.size() is at least 3 here, so the subtraction cannot wrap.
    if (t.size() - 3 > kMaxCodecsPerSection) return Fail(lineNo_, "too many formats in m= line");
    if (c.media == "audio" || c.media == "video") {
      for (size_t i = 3; i < t.size(); ++i) {
        AudioCodec codec;
        if (!ToNumber(t[i], 0, 127, &codec.id)) return Fail(lineNo_, "invalid payload type " + t[i]);
        // Static types known without rtpmap.
        if (codec.id == 0) { codec.name = "PCMU"; codec.clockrate = 8000; }
        if (codec.id == 8) { codec.name = "PCMA"; codec.clockrate = 8000; }
        if (codec.id == 9) { codec.name = "G722"; codec.clockrate = 8000; }
        c.codecs.push_back(codec);
      }
    } else {
      // Formats of non-RTP sections, such as application, are kept as plain strings without number
      // checks.
      c.formats.assign(t.begin() + 3, t.end());
    }
    out_->contents.push_back(std::move(c));
    return true;
  }

  bool ParseAttribute(const std::string& value) {
    // For "rtcp-mux" there is no colon: substr(0, npos) takes the whole value as the name and arg
    // stays empty.
    size_t colon = value.find(':');
    std::string name = value.substr(0, colon);
    std::string arg = colon == std::string::npos ? std::string() : value.substr(colon + 1);
    MediaContent* c = Current();

    if (name == "group") {
      auto t = Tokens(arg);
      if (!t.empty() && t[0] == "BUNDLE") out_->bundle_group.assign(t.begin() + 1, t.end());
      return true;
    }
    if (name == "ice-ufrag" || name == "ice-pwd") {
      // RFC 8839: ufrag 4..256 characters, pwd 22..256.
      size_t min = name == "ice-ufrag" ? 4 : 22;
      if (arg.size() < min || arg.size() > 256 || !IsIceChars(arg))
        return Fail(lineNo_, "invalid a=" + name + " value");
      // Before any m= line the value goes to the session fields, later to the current section.
      std::string& target = c ? (name == "ice-ufrag" ? c->ice_ufrag : c->ice_pwd)
                              : (name == "ice-ufrag" ? sessionUfrag_ : sessionPwd_);
      target = arg;
      return true;
    }
    if (name == "ice-options") {
      for (auto& t : Tokens(arg)) {
        if (t == "trickle") out_->ice_trickle = true;
      }
      return true;
    }
    if (name == "fingerprint") {
      auto t = Tokens(arg);
      // "sha-256 ab:CD" is stored as algorithm "sha-256" and digest "AB:CD", so both sides compare
      // in one case.
      if (t.size() != 2 || !IsFingerprint(t[1])) return Fail(lineNo_, "invalid a=fingerprint");
      std::string alg = Lower(t[0]);
      std::string digest = t[1];
      std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char ch) { return std::toupper(ch); });
      if (c) {
        c->fingerprint_algorithm = alg;
        c->fingerprint = digest;
      } else {
        sessionFingerprintAlg_ = alg;
        sessionFingerprint_ = digest;
      }
      return true;
    }
    if (name == "setup") {
      // Four values are accepted here, holdconn among them.
      if (arg != "actpass" && arg != "active" && arg != "passive" && arg != "holdconn")
        return Fail(lineNo_, "invalid a=setup value");
      (c ? c->setup : sessionSetup_) = arg;
      return true;
    }
    if (!c) return true;  // other session-level attributes: not needed

    if (name == "mid") {
      if (arg.size() > 32 || !IsToken(arg)) return Fail(lineNo_, "invalid a=mid (token characters only)");
      c->mid = arg;
    } else if (name == "rtcp-mux") {
      c->rtcp_mux = true;
    } else if (name == "sendrecv") {
      c->direction = MediaDirection::kSendRecv;
    } else if (name == "sendonly") {
      c->direction = MediaDirection::kSendOnly;
    } else if (name == "recvonly") {
      c->direction = MediaDirection::kRecvOnly;
    } else if (name == "inactive") {
      c->direction = MediaDirection::kInactive;
    } else if (name == "ptime") {
      // Values outside 1..10000 ms fail the parse rather than being clamped.
      if (!ToNumber(arg, 1, 10000, &c->ptime)) return Fail(lineNo_, "invalid a=ptime");
    } else if (name == "rtpmap") {
      return ParseRtpmap(arg);
    } else if (name == "fmtp") {
      return ParseFmtp(arg);
    } else if (name == "rtcp-fb") {
      auto t = Tokens(arg);
      int id = 0;
      // Malformed lines and lines for types not on the m= line are ignored rather than failing.
      // The words after the type are rejoined with single spaces, and at most 16 values are kept
      // per codec.
      if (t.size() >= 2 && ToNumber(t[0], 0, 127, &id)) {
        if (AudioCodec* codec = FindCodec(id)) {
          std::string fb = t[1];
          for (size_t i = 2; i < t.size(); ++i) fb += " " + t[i];
          if (codec->feedback.size() < 16) codec->feedback.push_back(fb);
        }
      }
    } else if (name == "extmap") {
      auto t = Tokens(arg);
      if (t.size() < 2) return Fail(lineNo_, "invalid a=extmap");
      RtpHeaderExtension ext;
      // The id may carry a direction, as in "3/sendonly"; only the number before '/' is checked,
      // in 1..255. At most 32 extensions are kept, and further ones are dropped without error.
      if (!ToNumber(t[0].substr(0, t[0].find('/')), 1, 255, &ext.id)) return Fail(lineNo_, "invalid a=extmap id");
      ext.uri = t[1];
      if (c->extensions.size() < 32) c->extensions.push_back(ext);
    } else if (name == "ssrc") {
      auto t = Tokens(arg);
      uint32_t ssrc = 0;
      if (t.empty() || !ToNumber(t[0], uint32_t{0}, uint32_t{0xffffffff}, &ssrc)) return Fail(lineNo_, "invalid a=ssrc");
      // An ssrc repeated over several lines (cname, msid, ...) is stored once, and only new values
      // count against kMaxSsrcsPerSection.
      if (std::find(c->ssrcs.begin(), c->ssrcs.end(), ssrc) == c->ssrcs.end()) {
        if (c->ssrcs.size() >= kMaxSsrcsPerSection) return Fail(lineNo_, "too many ssrcs");
        c->ssrcs.push_back(ssrc);
      }
      // rfind at position 0 is a prefix test; the first cname seen is kept.
      if (t.size() >= 2 && t[1].rfind("cname:", 0) == 0 && c->cname.empty()) c->cname = t[1].substr(6);
    } else if (name == "msid") {
      auto t = Tokens(arg);
      if (!t.empty()) c->msid_stream = t[0];
      if (t.size() >= 2) c->msid_track = t[1];
    } else if (name == "candidate") {
      if (c->candidates.size() >= kMaxCandidatesPerSection) return Fail(lineNo_, "too many candidates");
      Candidate cand;
      std::string why;
      // The whole value, "candidate:...", is passed, because ParseCandidate requires that prefix.
      if (!ParseCandidate(value, &cand, &why)) return Fail(lineNo_, why);
      c->candidates.push_back(cand);
    } else if (name == "end-of-candidates") {
      c->end_of_candidates = true;
    }
    return true;  // anything else is not needed and ignored
  }

  bool ParseRtpmap(const std::string& arg) {
    // <pt> <name>/<clock>[/<channels>]
    auto t = Tokens(arg);
    int id = 0;
    if (t.size() != 2 || !ToNumber(t[0], 0, 127, &id)) return Fail(lineNo_, "invalid a=rtpmap");
    auto parts = Split(t[1], '/');
    // "opus/48000/2" splits into name, clock and channels; "opus" alone or four parts fail.
    if (parts.size() < 2 || parts.size() > 3 || parts[0].empty() || parts[0].size() > 32)
      return Fail(lineNo_, "invalid a=rtpmap encoding");
    AudioCodec* codec = FindCodec(id);
    // Syntax is checked first, so a malformed line fails even for an unlisted type, while clock
    // and channel ranges are checked only for listed types.
    if (!codec) return true;  // not among the m-line's formats: ignored
    int clock = 0, channels = 1;
    if (!ToNumber(parts[1], 1, 1000000, &clock)) return Fail(lineNo_, "invalid a=rtpmap clock rate");
    if (parts.size() == 3 && !ToNumber(parts[2], 1, 8, &channels)) return Fail(lineNo_, "invalid a=rtpmap channels");
    codec->name = parts[0];
    codec->clockrate = clock;
    codec->channels = channels;
    return true;
  }

  bool ParseFmtp(const std::string& arg) {
    size_t space = arg.find(' ');
    int id = 0;
    if (space == std::string::npos || !ToNumber(arg.substr(0, space), 0, 127, &id))
      return Fail(lineNo_, "invalid a=fmtp");
    AudioCodec* codec = FindCodec(id);
    if (!codec) return true;
    for (auto& kv : Split(arg.substr(space + 1), ';')) {
      // Leading spaces are trimmed, so "minptime=10; useinbandfec=1" gives the keys minptime and
      // useinbandfec; a repeated key replaces the earlier value.
      size_t b = kv.find_first_not_of(' ');
      if (b == std::string::npos) continue;
      std::string item = kv.substr(b);
      size_t eq = item.find('=');
      if (eq == std::string::npos || eq == 0) continue;  // value-less parameters carry nothing for us
      if (codec->params.size() >= 32) return Fail(lineNo_, "too many a=fmtp parameters");
      codec->params[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return true;
  }

  SessionDescription* out_;
  SdpParseError* error_;
  int lineNo_ = 0;
  std::string sessionUfrag_, sessionPwd_, sessionFingerprint_, sessionFingerprintAlg_, sessionSetup_;
};

}  // namespace

// Returns the first audio section in order, even a rejected one with port 0.
const MediaContent* SessionDescription::FirstAudio() const {
  for (auto& c : contents) {
    if (c.IsAudio()) return &c;
  }
  return nullptr;
}

MediaContent* SessionDescription::FirstAudio() {
  for (auto& c : contents) {
    if (c.IsAudio()) return &c;
  }
  return nullptr;
}

std::string SdpParseError::ToString() const {
  return line > 0 ? "line " + std::to_string(line) + ": " + description : description;
}

bool ParseSdp(const std::string& text, SessionDescription* out, SdpParseError* error) {
  // Parses into a local description, so *out changes only when the whole text parses.
  SessionDescription parsed;
  Parser parser(&parsed, error);
  if (!parser.Run(text)) return false;
  *out = std::move(parsed);
  return true;
}

bool ParseCandidate(const std::string& input, Candidate* out, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = "invalid candidate: " + why;
    return false;
  };
  // Checked before the copy and the control-character scan.
  if (input.size() > kMaxSdpLineBytes) return fail("too long");
  std::string line = input;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // A line break (or any control character) inside would end the line where
  // the candidate is written into a description, and carry the rest as a
  // line of its own.
  if (std::any_of(line.begin(), line.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }))
    return fail("control character in the line");
  // Both "a=candidate:..." and "candidate:..." are accepted.
  if (line.rfind("a=", 0) == 0) line = line.substr(2);
  if (line.rfind("candidate:", 0) != 0) return fail("does not begin with candidate:");
  // The fields after "candidate:" are foundation, component, transport, priority, address, port,
  // "typ" and type, followed by name/value pairs.
  auto t = Tokens(line.substr(10));
  if (t.size() < 8) return fail("fewer than 8 fields");
  Candidate c;
  c.foundation = t[0];
  if (c.foundation.empty() || c.foundation.size() > 32) return fail("bad foundation");
  if (!ToNumber(t[1], 1, 256, &c.component)) return fail("bad component");
  c.protocol = Lower(t[2]);
  if (c.protocol != "udp" && c.protocol != "tcp") return fail("unsupported transport " + t[2]);
  if (!ToNumber(t[3], uint32_t{0}, uint32_t{0xffffffff}, &c.priority)) return fail("bad priority");
  c.address = t[4];
  if (!IsNumericAddress(c.address)) return fail("address is not a numeric IP address");
  if (!ToNumber(t[5], 0, 65535, &c.port)) return fail("bad port");
  if (t[6] != "typ") return fail("missing typ");
  c.type = t[7];
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") return fail("unknown type " + t[7]);
  // Extension attributes come in name/value pairs.
  for (size_t i = 8; i + 1 < t.size(); i += 2) {
    // The loop bound skips a trailing name without a value; unknown names are ignored, and a
    // repeated name overwrites the earlier value.
    const std::string& key = t[i];
    const std::string& val = t[i + 1];
    if (key == "raddr") {
      if (!IsNumericAddress(val)) return fail("bad raddr");
      c.related_address = val;
    } else if (key == "rport") {
      if (!ToNumber(val, 0, 65535, &c.related_port)) return fail("bad rport");
    } else if (key == "tcptype") {
      c.tcptype = val;
    } else if (key == "generation") {
      if (!ToNumber(val, uint32_t{0}, uint32_t{0xffffffff}, &c.generation)) return fail("bad generation");
    } else if (key == "ufrag") {
      c.username = val;
    }
  }
  *out = c;
  return true;
}

}  // namespace cricket
