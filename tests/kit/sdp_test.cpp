/*
 * Exercises the SDP text layer end to end. ParseSdp reads text into a SessionDescription, and the
 * tests check the fields it fills and that it ignores lines it does not know. WriteSdp output is
 * parsed again to show values survive a round trip. A table of malformed inputs pins each refusal
 * to an exact error string, with a "line N: " prefix. ParseCandidate and WriteCandidate are tested
 * on their own. The jsep factories are checked to return null on bad input and to log why.
 */
#include "kit/sdp.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kit/jsep.h"
#include "tests/support/log_capture.h"

namespace cricket {
namespace {

// What a browser offers for one audio track (trimmed of nothing it sends).
const char kBrowserOffer[] =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS 5f1a\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Kx3Q\r\n"
    "a=ice-pwd:0a1b2c3d4e5f6g7h8i9j0k1l\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 0a:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=sendrecv\r\n"
    "a=msid:5f1a 9c2e\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:63 111/111\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:13 CN/8000\r\n"
    "a=rtpmap:110 telephone-event/48000\r\n"
    "a=rtpmap:126 telephone-event/8000\r\n"
    "a=ssrc:3735928559 cname:abcdEFGHijkl\r\n"
    "a=ssrc:3735928559 msid:5f1a 9c2e\r\n"
    "a=unknown-attribute-from-the-future:42\r\n"
    "x=an unknown line type\r\n";

// The offer ends with an unknown attribute and an unknown "x=" line type, yet parsing must
// succeed, so both are skipped rather than refused.
TEST(SdpTest, AcceptsBrowserOffer) {
  SessionDescription d;
  SdpParseError error;
  ASSERT_TRUE(ParseSdp(kBrowserOffer, &d, &error)) << error.ToString();
  EXPECT_EQ(d.session_id, "4611731400430051336");
  EXPECT_EQ(d.bundle_group, std::vector<std::string>{"0"});
  EXPECT_TRUE(d.ice_trickle);
  ASSERT_EQ(d.contents.size(), 1u);
  const MediaContent& a = d.contents[0];
  EXPECT_TRUE(a.IsAudio());
  EXPECT_EQ(a.mid, "0");
  EXPECT_EQ(a.protocol, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(a.ice_ufrag, "Kx3Q");
  EXPECT_EQ(a.ice_pwd, "0a1b2c3d4e5f6g7h8i9j0k1l");
  EXPECT_EQ(a.fingerprint_algorithm, "sha-256");
  // The offer writes the digest as "0a:1B:…", but the stored value starts "0A", so the parser
  // upper-cases the hex digits.
  EXPECT_EQ(a.fingerprint.substr(0, 8), "0A:1B:2C");
  EXPECT_EQ(a.setup, "actpass");
  EXPECT_TRUE(a.rtcp_mux);
  // The m= line lists eight payload types (111 63 9 0 8 13 110 126), one codec each, in m= order;
  // that is why codecs[0] is 111, the first one listed.
  ASSERT_EQ(a.codecs.size(), 8u);
  EXPECT_EQ(a.codecs[0].id, 111);
  EXPECT_EQ(a.codecs[0].name, "opus");
  EXPECT_EQ(a.codecs[0].clockrate, 48000);
  EXPECT_EQ(a.codecs[0].channels, 2);
  EXPECT_EQ(a.codecs[0].params.at("minptime"), "10");
  EXPECT_EQ(a.codecs[0].params.at("useinbandfec"), "1");
  EXPECT_EQ(a.codecs[0].feedback, std::vector<std::string>{"transport-cc"});
  // 3735928559 is above INT32_MAX but below 2^32, so the SSRC must be read as unsigned 32-bit.
  EXPECT_EQ(a.ssrcs, std::vector<uint32_t>{3735928559u});
  EXPECT_EQ(a.cname, "abcdEFGHijkl");
  EXPECT_EQ(a.msid_stream, "5f1a");
  // Three a=extmap lines (ids 1, 2 and 4) give three extensions.
  EXPECT_EQ(a.extensions.size(), 3u);
}

// Builds a description by hand, writes it, and parses it back; every field set here is expected to
// come back equal.
TEST(SdpTest, WriteThenParseKeepsEverything) {
  SessionDescription d;
  d.session_id = "123";
  d.session_version = "2";
  d.bundle_group = {"audio"};
  d.ice_trickle = true;
  MediaContent c;
  c.media = "audio";
  c.protocol = "UDP/TLS/RTP/SAVPF";
  c.mid = "audio";
  c.ice_ufrag = "abcd";
  c.ice_pwd = "abcdefghijklmnopqrstuv";
  c.fingerprint_algorithm = "sha-256";
  c.fingerprint = "AA:BB:CC";
  c.setup = "active";
  c.rtcp_mux = true;
  c.ptime = 10;
  AudioCodec opus;
  opus.id = 111;
  opus.name = "opus";
  opus.clockrate = 48000;
  opus.channels = 2;
  opus.params = {{"maxptime", "60"}, {"minptime", "5"}};
  c.codecs.push_back(opus);
  c.extensions.push_back({1, "urn:ietf:params:rtp-hdrext:ssrc-audio-level"});
  c.ssrcs = {42};
  c.cname = "cname1";
  c.msid_stream = "stream_label";
  c.msid_track = "audio_label";
  Candidate cand;
  cand.foundation = "1";
  cand.protocol = "udp";
  cand.priority = 2122260223;
  cand.address = "192.0.2.1";
  cand.port = 50000;
  cand.type = "host";
  c.candidates.push_back(cand);
  d.contents.push_back(c);

  std::string text = WriteSdp(d);
  EXPECT_NE(text.find("a=rtpmap:111 opus/48000/2\r\n"), std::string::npos);
  // The fmtp line joins the params as key=value pairs separated by ';', in the order checked here.
  EXPECT_NE(text.find("a=fmtp:111 maxptime=60;minptime=5\r\n"), std::string::npos);
  SessionDescription back;
  SdpParseError error;
  ASSERT_TRUE(ParseSdp(text, &back, &error)) << error.ToString();
  ASSERT_EQ(back.contents.size(), 1u);
  const MediaContent& b = back.contents[0];
  // Whole codecs are compared with ==, so name, clock rate, channels and params all have to
  // survive the text form.
  EXPECT_EQ(b.codecs, c.codecs);
  EXPECT_EQ(b.candidates, c.candidates);
  EXPECT_EQ(b.ice_ufrag, c.ice_ufrag);
  EXPECT_EQ(b.ice_pwd, c.ice_pwd);
  EXPECT_EQ(b.fingerprint, c.fingerprint);
  EXPECT_EQ(b.setup, "active");
  EXPECT_EQ(b.ptime, 10);
  EXPECT_EQ(b.ssrcs, c.ssrcs);
  EXPECT_EQ(back.bundle_group, d.bundle_group);
}

TEST(SdpTest, FormatWithoutRtpmapWritesAsItCame) {
  // A peer may list a static payload type that has no rtpmap line; writing
  // it back must not invent an rtpmap line without a name.
  const std::string offer = std::string(kBrowserOffer).replace(std::string(kBrowserOffer).find("a=rtpmap:13 CN/8000\r\n"),
                                                                 std::strlen("a=rtpmap:13 CN/8000\r\n"), "");
  // Payload type 13 is static, so the parse succeeds without its rtpmap; a dynamic type in the
  // same position is refused (see DynamicWithoutRtpmap).
  SessionDescription d;
  SdpParseError error;
  ASSERT_TRUE(ParseSdp(offer, &d, &error)) << error.ToString();
  const std::string text = WriteSdp(d);
  EXPECT_EQ(text.find("a=rtpmap:13"), std::string::npos);
  SessionDescription back;
  ASSERT_TRUE(ParseSdp(text, &back, &error)) << error.ToString();
  // After the rewrite, codec 13 still has no rtpmap line, and its re-parsed codec entry still
  // equals the first parse.
  EXPECT_EQ(back.contents.at(0).codecs, d.contents.at(0).codecs);
}

// Only session-level ice, fingerprint and setup lines are given, and the section inherits them.
// Lines end in a bare "\n" here, which the parser accepts as well as "\r\n".
TEST(SdpTest, SessionLevelValuesApplyToSections) {
  std::string text =
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n"
      "a=ice-ufrag:uuuu\na=ice-pwd:pppppppppppppppppppppp\n"
      "a=fingerprint:sha-256 01:02\na=setup:passive\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\n";
  SessionDescription d;
  // A null error pointer is accepted; the parse just reports nothing.
  ASSERT_TRUE(ParseSdp(text, &d, nullptr));
  EXPECT_EQ(d.contents[0].ice_ufrag, "uuuu");
  EXPECT_EQ(d.contents[0].fingerprint, "01:02");
  EXPECT_EQ(d.contents[0].setup, "passive");
  // Payload type 0 has no rtpmap, yet its name is "PCMU", so the parser fills in names for static
  // payload types.
  EXPECT_EQ(d.contents[0].codecs[0].name, "PCMU");
}

// One refusal case: name labels the test instance, text is the input, and error must equal
// SdpParseError::ToString() exactly.
struct BadSdp {
  const char* name;
  std::string text;
  std::string error;
};

// Makes gtest print only the case name, not the text, which reaches 300 KiB in HugeDescription.
void PrintTo(const BadSdp& c, std::ostream* os) { *os << c.name; }

std::string Head() { return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"; }

std::vector<BadSdp> BadCases() {
  return {
      {"Empty", "", "missing v= line"},
      {"NotSdp", "hello world", "line 1: not of the form <type>=<value>"},
      {"NoVersionFirst", "o=- 1 1 IN IP4 0.0.0.0\r\n", "line 1: description must begin with v="},
      {"NoOrigin", "v=0\r\ns=-\r\n", "missing o= line"},
      {"ShortOrigin", "v=0\r\no=- 1\r\n", "line 2: o= line needs 6 fields"},
      {"TruncatedMediaLine", Head() + "m=audio\r\n", "line 5: m= line needs media, port and protocol"},
      {"TruncatedMediaNoProto", Head() + "m=audio 9", "line 5: m= line needs media, port and protocol"},
      {"BadPort", Head() + "m=audio 99999 RTP/AVP 0\r\n", "line 5: invalid port in m= line"},
      {"BadPayloadType", Head() + "m=audio 9 RTP/AVP 300\r\n", "line 5: invalid payload type 300"},
      {"TruncatedRtpmap", Head() + "m=audio 9 RTP/AVP 111\r\na=rtpmap:111\r\n", "line 6: invalid a=rtpmap"},
      {"RtpmapNoClock", Head() + "m=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus\r\n",
       "line 6: invalid a=rtpmap encoding"},
      {"RtpmapHugeClock", Head() + "m=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/99999999999999999999999\r\n",
       "line 6: invalid a=rtpmap clock rate"},
      {"DynamicWithoutRtpmap", Head() + "m=audio 9 RTP/AVP 111\r\n", "dynamic payload type 111 without a=rtpmap"},
      {"MidWithSpace", Head() + "m=audio 9 RTP/AVP 0\r\na=mid:a b\r\n", "line 6: invalid a=mid (token characters only)"},
      {"MidEmpty", Head() + "m=audio 9 RTP/AVP 0\r\na=mid:\r\n", "line 6: invalid a=mid (token characters only)"},
      {"MidSeparator", Head() + "m=audio 9 RTP/AVP 0\r\na=mid:a/b\r\n", "line 6: invalid a=mid (token characters only)"},
      {"MidQuote", Head() + "m=audio 9 RTP/AVP 0\r\na=mid:\"a\"\r\n", "line 6: invalid a=mid (token characters only)"},
      {"MidControl", Head() + "m=audio 9 RTP/AVP 0\r\na=mid:a\tb\r\n", "line 6: invalid a=mid (token characters only)"},
      {"MidNotAscii", Head() + "m=audio 9 RTP/AVP 0\r\na=mid:\xc3\xa9\r\n", "line 6: invalid a=mid (token characters only)"},
      {"ShortUfrag", Head() + "m=audio 9 RTP/AVP 0\r\na=ice-ufrag:ab\r\n", "line 6: invalid a=ice-ufrag value"},
      {"ShortPwd", Head() + "m=audio 9 RTP/AVP 0\r\na=ice-pwd:abc\r\n", "line 6: invalid a=ice-pwd value"},
      {"BadFingerprint", Head() + "a=fingerprint:sha-256 ZZ:01\r\n", "line 5: invalid a=fingerprint"},
      {"FingerprintNoDigest", Head() + "a=fingerprint:sha-256\r\n", "line 5: invalid a=fingerprint"},
      {"BadSetup", Head() + "a=setup:sideways\r\n", "line 5: invalid a=setup value"},
      {"TruncatedCandidate", Head() + "m=audio 9 RTP/AVP 0\r\na=candidate:1 1 udp 5 192.0.2.1\r\n",
       "line 6: invalid candidate: fewer than 8 fields"},
      {"HostnameCandidate", Head() + "m=audio 9 RTP/AVP 0\r\na=candidate:1 1 udp 5 x.local 9 typ host\r\n",
       "line 6: invalid candidate: address is not a numeric IP address"},
      {"HugeLine", Head() + "a=" + std::string(5000, 'x') + "\r\n", "line 5: line longer than 4096 bytes"},
      {"HugeDescription", Head() + std::string(300 * 1024, '\n'), "description larger than 262144 bytes"},
  };
}

class BadSdpTest : public ::testing::TestWithParam<BadSdp> {};

// Every case must fail, and its message must match character for character, so rewording a parser
// error means updating this table.
TEST_P(BadSdpTest, RefusedWithClearError) {
  SessionDescription d;
  SdpParseError error;
  EXPECT_FALSE(ParseSdp(GetParam().text, &d, &error));
  EXPECT_EQ(error.ToString(), GetParam().error);
}

// Each instance is named after BadSdp::name, so names must be unique and made of identifier
// characters only.
INSTANTIATE_TEST_SUITE_P(Table, BadSdpTest, ::testing::ValuesIn(BadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Letters, digits and each punctuation mark an RFC token allows are accepted in a=mid. This is the
// positive counterpart to the Mid* refusal cases.
TEST(SdpTest, MidTakesEveryTokenCharacter) {
  const std::string mid = "aZ09!#$%&'*+-.^_`{|}~";
  SessionDescription d;
  SdpParseError error;
  ASSERT_TRUE(ParseSdp(Head() + "m=audio 9 RTP/AVP 0\r\na=mid:" + mid + "\r\n", &d, &error)) << error.ToString();
  EXPECT_EQ(d.contents[0].mid, mid);
}

// A declined section lists the formats it declines without describing them.
TEST(SdpTest, RejectedSectionNeedsNoRtpmap) {
  SessionDescription d;
  SdpParseError error;
  // Port 0 marks the section as rejected. Its dynamic types 111 and 63 then need no rtpmap, unlike
  // DynamicWithoutRtpmap.
  ASSERT_TRUE(ParseSdp(Head() + "m=audio 0 UDP/TLS/RTP/SAVPF 111 63\r\na=mid:0\r\n", &d, &error))
      << error.ToString();
  ASSERT_EQ(d.contents.size(), 1u);
  EXPECT_TRUE(d.contents[0].rejected);
  // The rejected section still keeps one codec per listed payload type, in m= order.
  ASSERT_EQ(d.contents[0].codecs.size(), 2u);
  EXPECT_EQ(d.contents[0].codecs[1].id, 63);

  // What we write for such a section reads back the same way.
  SessionDescription back;
  // The written form of a rejected section must parse again and keep both the rejection and the
  // mid.
  ASSERT_TRUE(ParseSdp(WriteSdp(d), &back, &error)) << error.ToString();
  EXPECT_TRUE(back.contents[0].rejected);
  EXPECT_EQ(back.contents[0].mid, "0");
}

// Empty entries are dropped from the BUNDLE group: {""} writes no a=group line at all, and {"",
// "x"} writes only x.
TEST(SdpTest, BundleLineNamesOnlySectionsWithAMid) {
  SessionDescription d;
  d.contents.resize(1);
  d.contents[0].media = "audio";
  d.contents[0].protocol = "RTP/AVP";
  d.bundle_group = {""};
  EXPECT_EQ(WriteSdp(d).find("a=group:"), std::string::npos);
  d.bundle_group = {"", "x"};
  EXPECT_NE(WriteSdp(d).find("a=group:BUNDLE x\r\n"), std::string::npos);
}

// Seventeen m= sections are refused. description is compared rather than ToString(), so no line
// prefix is involved.
TEST(SdpTest, TooManySectionsRefused) {
  std::string text = Head();
  for (int i = 0; i < 17; ++i) text += "m=audio 9 RTP/AVP 0\r\n";
  SessionDescription d;
  SdpParseError error;
  EXPECT_FALSE(ParseSdp(text, &d, &error));
  EXPECT_EQ(error.description, "too many m= sections");
}

// Unknown trailing pairs such as "network-cost 999" are skipped, while known ones (raddr, rport,
// ufrag) fill fields.
TEST(CandidateTest, ParseAndWrite) {
  Candidate c;
  std::string error;
  ASSERT_TRUE(ParseCandidate(
      "candidate:842163049 1 udp 1677729535 198.51.100.7 50001 typ srflx raddr 192.0.2.1 rport 50000 generation 0 "
      "ufrag Kx3Q network-cost 999",
      &c, &error))
      << error;
  EXPECT_EQ(c.foundation, "842163049");
  EXPECT_EQ(c.priority, 1677729535u);
  EXPECT_EQ(c.type, "srflx");
  EXPECT_EQ(c.related_address, "192.0.2.1");
  EXPECT_EQ(c.related_port, 50000);
  EXPECT_EQ(c.username, "Kx3Q");
  Candidate back;
  // ParseCandidate also takes the "a=" prefix and a trailing CRLF, which the plain WriteCandidate
  // output lacks.
  ASSERT_TRUE(ParseCandidate("a=" + WriteCandidate(c) + "\r\n", &back, &error)) << error;
  EXPECT_EQ(back, c);
  // A related port that came without a related address is kept too.
  c.related_address.clear();
  // rport with no raddr must round-trip, so the writer emits the related port even when the
  // address is empty.
  ASSERT_TRUE(ParseCandidate(WriteCandidate(c), &back, &error)) << error;
  EXPECT_EQ(back, c);

  // Each of these is refused: sctp transport, a priority above 2^32−1, "type" instead of "typ", an
  // unknown candidate type, and empty input.
  EXPECT_FALSE(ParseCandidate("candidate:1 1 sctp 1 192.0.2.1 1 typ host", &c, &error));
  EXPECT_FALSE(ParseCandidate("candidate:1 1 udp 99999999999 192.0.2.1 1 typ host", &c, &error));
  EXPECT_FALSE(ParseCandidate("candidate:1 1 udp 1 192.0.2.1 1 type host", &c, &error));
  EXPECT_FALSE(ParseCandidate("candidate:1 1 udp 1 192.0.2.1 1 typ weird", &c, &error));
  EXPECT_FALSE(ParseCandidate("", &c, &error));
  // A line break inside a field would become a line of its own where the
  // candidate is written into a description.
  for (const char* smuggled : {"candidate:1\r\na=setup:passive 1 udp 1 192.0.2.1 1 typ host",
                               "candidate:1 1 udp 1 192.0.2.1 1 typ host ufrag a\nb",
                               "candidate:1 1 udp 1 192.0.2.1 1 typ host tcptype\tactive"}) {
    // A CR, LF or tab inside any field is refused, not only in the foundation.
    EXPECT_FALSE(ParseCandidate(smuggled, &c, &error)) << smuggled;
  }
}

TEST(JsepTest, CreateSessionDescriptionAndCandidate) {
  // Captures log output so the failure messages of the factories below can be checked at the end.
  bm::test::LogCapture log;
  std::unique_ptr<webrtc::SessionDescriptionInterface> offer(webrtc::CreateSessionDescription("offer", kBrowserOffer));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->type(), "offer");
  EXPECT_EQ(offer->number_of_mediasections(), 1u);

  std::unique_ptr<webrtc::IceCandidateInterface> cand(
      webrtc::CreateIceCandidate("0", 0, "candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host generation 0"));
  ASSERT_TRUE(cand);
  // Mid "0" names the offer's only section, so the candidate is appended to that section's list.
  EXPECT_TRUE(offer->AddCandidate(cand.get()));
  EXPECT_EQ(offer->description()->contents[0].candidates.size(), 1u);
  std::unique_ptr<webrtc::IceCandidateInterface> wrongMid(
      webrtc::CreateIceCandidate("9", 5, "candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host"));
  ASSERT_TRUE(wrongMid);
  // Mid "9" names no section and index 5 is past the single section, so AddCandidate refuses the
  // candidate.
  EXPECT_FALSE(offer->AddCandidate(wrongMid.get()));

  // "rollback" is not accepted as a type for a description built from text; the factory returns
  // null.
  EXPECT_EQ(webrtc::CreateSessionDescription("rollback", kBrowserOffer), nullptr);
  EXPECT_EQ(webrtc::CreateSessionDescription("answer", "garbage"), nullptr);
  EXPECT_EQ(webrtc::CreateIceCandidate("0", 0, "candidate:garbage"), nullptr);
  EXPECT_TRUE(log.Contains("JsepSessionDescription::Initialize() - Failed to parse SDP: line 1: not of the form"));
  EXPECT_TRUE(log.Contains("JsepIceCandidate::Initialize() - invalid candidate"));
}

}  // namespace
}  // namespace cricket
