/*
 * Tests the RTP writer (BuildRtpPacket, WriteRtpPacket, WriteRtpHeader), the parser ParseRtpPacket
 * and IsRtcpPacket. Most tests are tables of rows run under SCOPED_TRACE, so a failure names its
 * row. The expected contract is as follows. WriteRtpPacket returns the byte count written, or 0 on
 * refusal, and leaves the buffer untouched when it refuses. BuildRtpPacket returns an empty vector
 * on refusal. ParseRtpPacket returns a reason code and leaves its output unchanged on failure, and
 * on success returns views that lie within the input.
 */
#include "kit/rtp_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// Fields that are not set keep RTPHeader's defaults.
RTPHeader MakeHeader(bool marker, uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc) {
  RTPHeader h;
  h.markerBit = marker;
  h.payloadType = pt;
  h.sequenceNumber = seq;
  h.timestamp = ts;
  h.ssrc = ssrc;
  return h;
}

// Known bytes on the wire for the writer (network byte order, version 2).
TEST(RtpPacketTest, WriterProducesTheExactBytes) {
  struct Row {
    std::string name;
    RTPHeader header;
    Bytes payload;
    Bytes expected;
  };
  // Two CSRCs set the count bits, which makes the first byte 0x82, and the two words follow the
  // SSRC.
  RTPHeader withCsrc = MakeHeader(false, 0, 1, 2, 3);
  withCsrc.numCSRCs = 2;
  withCsrc.arrOfCSRCs[0] = 0xAABBCCDD;
  withCsrc.arrOfCSRCs[1] = 0x00000001;
  // A padding length of 3 sets the P bit, giving a first byte of 0xA0. The three bytes include the
  // count itself, so the packet ends 00 00 03.
  RTPHeader padded = MakeHeader(false, 109, 0xFFFF, 0xFFFFFFFF, 0);
  padded.paddingLength = 3;
  const std::vector<Row> rows = {
      {"opus marker", MakeHeader(true, 111, 0x1234, 0xD87F3F9F, 0x01020304), {0xFC, 0x01},
       {0x80, 0xEF, 0x12, 0x34, 0xD8, 0x7F, 0x3F, 0x9F, 0x01, 0x02, 0x03, 0x04, 0xFC, 0x01}},
      {"no marker, empty payload", MakeHeader(false, 111, 0, 0, 0), {},
       {0x80, 0x6F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"csrcs", withCsrc, {0x55},
       {0x82, 0x00, 0x00, 0x01, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 1, 0x55}},
      {"padding", padded, {0x11},
       {0xA0, 0x6D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x11, 0x00, 0x00, 0x03}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(BuildRtpPacket(row.header, row.payload), row.expected);
    // Five extra bytes are prefilled with 0xEE so that any write past the packet shows.
    Bytes out(row.expected.size() + 5, 0xEE);
    ASSERT_EQ(WriteRtpPacket(row.header, row.payload, out), row.expected.size());
    EXPECT_TRUE(std::equal(row.expected.begin(), row.expected.end(), out.begin()));
    // Nothing past the packet is touched.
    EXPECT_TRUE(std::all_of(out.begin() + row.expected.size(), out.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

// The X bit makes the first byte 0x90. The extension head is the 16-bit profile followed by the
// length in 32-bit words, 0x0002 for 8 bytes of data.
TEST(RtpPacketTest, WriterWritesTheExtensionBlock) {
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  RtpExtension ext{0xBEDE, data};
  Bytes packet = BuildRtpPacket(MakeHeader(false, 111, 7, 8, 9), Bytes{0x42}, &ext);
  const Bytes expected = {0x90, 0x6F, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9, 0xBE, 0xDE, 0x00, 0x02,
                          1,    2,    3, 4, 5, 6, 7, 8, 0x42};
  EXPECT_EQ(packet, expected);
}

// Every combination of the optional parts survives write then parse.
TEST(RtpPacketTest, RoundTripKeepsEveryField) {
  const Bytes extData8 = {9, 8, 7, 6, 5, 4, 3, 2};
  for (int csrcs : {0, 1, 15}) {
    // -1 means no extension at all, and 0 means an extension head with no data; 3*3*4*4 gives 144
    // packets in total.
    for (int extWords : {-1, 0, 2}) {
      for (size_t padding : {size_t{0}, size_t{1}, size_t{4}, size_t{255}}) {
        for (size_t payloadSize : {size_t{0}, size_t{1}, size_t{160}, size_t{1000}}) {
          SCOPED_TRACE(testing::Message() << "csrcs " << csrcs << " ext " << extWords << " pad "
                                          << padding << " payload " << payloadSize);
          // The marker is set when the payload size is even, so both marker values are covered.
          RTPHeader h = MakeHeader(payloadSize % 2 == 0, 111, static_cast<uint16_t>(65535 - csrcs),
                                   3632218015u + static_cast<uint32_t>(padding), 0xCAFEF00D);
          h.numCSRCs = static_cast<uint8_t>(csrcs);
          for (int i = 0; i < csrcs; ++i) h.arrOfCSRCs[i] = 0x1000u + static_cast<uint32_t>(i);
          h.paddingLength = padding;
          Bytes payload(payloadSize);
          for (size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
          // With extWords -1 the span is empty and ext is not passed at all.
          RtpExtension ext{0x1001, std::span<const uint8_t>(extData8.data(), extWords < 0 ? 0 : extWords * 4)};
          const Bytes packet = BuildRtpPacket(h, payload, extWords < 0 ? nullptr : &ext);
          ASSERT_FALSE(packet.empty());

          RtpPacketView view;
          ASSERT_EQ(ParseRtpPacket(packet, &view), RtpParseResult::kOk);
          EXPECT_EQ(view.header.markerBit, h.markerBit);
          EXPECT_EQ(view.header.payloadType, 111);
          EXPECT_EQ(view.header.sequenceNumber, h.sequenceNumber);
          EXPECT_EQ(view.header.timestamp, h.timestamp);
          EXPECT_EQ(view.header.ssrc, 0xCAFEF00Du);
          ASSERT_EQ(view.header.numCSRCs, csrcs);
          for (int i = 0; i < csrcs; ++i) EXPECT_EQ(view.header.arrOfCSRCs[i], 0x1000u + i);
          EXPECT_EQ(view.header.paddingLength, padding);
          EXPECT_EQ(view.hasExtension, extWords >= 0);
          if (extWords >= 0) {
            EXPECT_EQ(view.extension.profile, 0x1001);
            EXPECT_EQ(Bytes(view.extension.data.begin(), view.extension.data.end()),
                      Bytes(extData8.begin(), extData8.begin() + extWords * 4));
          }
          // For example, 15 CSRCs with 2 extension words gives 12+60+4+8 = 84.
          EXPECT_EQ(view.header.headerLength, RtpHeaderLength(h, extWords < 0 ? nullptr : &ext));
          EXPECT_EQ(Bytes(view.payload.begin(), view.payload.end()), payload);
        }
      }
    }
  }
}

// Hand-made malformed packets: each is refused with its reason.
TEST(RtpPacketTest, ParserRefusesMalformedPackets) {
  struct Row {
    std::string name;
    Bytes packet;
    RtpParseResult expected;
  };
  // A 12-byte version 2 header with payload type 111, sequence 1, timestamp 2 and SSRC 3. The with
  // helper replaces the first byte, which sets version, P, X and CC, and appends a tail.
  const Bytes base = {0x80, 0x6F, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  auto with = [&](uint8_t first, Bytes tail) {
    Bytes b = base;
    b[0] = first;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // In "padding reaches into the extension", the extension covers the whole of bytes 12 to 19, so
  // the count of 9 leaves no body to take it from. In "fifteen csrcs, fourteen present", the 15
  // CSRCs need 60 bytes but only 56 follow.
  const std::vector<Row> rows = {
      {"empty", {}, RtpParseResult::kTooShort},
      {"one byte", {0x80}, RtpParseResult::kTooShort},
      {"eleven bytes", Bytes(base.begin(), base.begin() + 11), RtpParseResult::kTooShort},
      {"version 0", with(0x00, {}), RtpParseResult::kBadVersion},
      {"version 1", with(0x40, {1, 2}), RtpParseResult::kBadVersion},
      {"version 3", with(0xC0, {1, 2}), RtpParseResult::kBadVersion},
      {"one csrc missing", with(0x81, {}), RtpParseResult::kCsrcOverrun},
      {"one csrc cut", with(0x81, {1, 2, 3}), RtpParseResult::kCsrcOverrun},
      {"fifteen csrcs, fourteen present", with(0x8F, Bytes(56, 0)), RtpParseResult::kCsrcOverrun},
      {"extension head missing", with(0x90, {0xBE, 0xDE, 0}), RtpParseResult::kExtensionOverrun},
      {"extension data cut", with(0x90, {0xBE, 0xDE, 0, 2, 1, 2, 3, 4, 5, 6, 7}),
       RtpParseResult::kExtensionOverrun},
      {"extension length 65535 words", with(0x90, {0xBE, 0xDE, 0xFF, 0xFF, 1, 2, 3, 4}),
       RtpParseResult::kExtensionOverrun},
      {"padding count 0", with(0xA0, {0x42, 0x00}), RtpParseResult::kBadPadding},
      {"padding longer than the body", with(0xA0, {0x42, 0x03}), RtpParseResult::kBadPadding},
      {"padding flag, no body", with(0xA0, {}), RtpParseResult::kBadPadding},
      {"padding reaches into the extension", with(0xB0, {0xBE, 0xDE, 0, 1, 1, 2, 3, 9}),
       RtpParseResult::kBadPadding},
      {"padding count 255 in a short packet", with(0xA0, {1, 2, 3, 255}), RtpParseResult::kBadPadding},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RtpPacketView view;
    // A sentinel sequence number that shows whether a failed parse wrote into the output.
    view.header.sequenceNumber = 4242;
    EXPECT_EQ(ParseRtpPacket(row.packet, &view), row.expected);
    EXPECT_EQ(view.header.sequenceNumber, 4242) << "the output is untouched on failure";
    // Every reason used here must have a real name.
    EXPECT_STRNE(RtpParseResultName(row.expected), "unknown");
  }
}

TEST(RtpPacketTest, ParserAcceptsBoundaryCases) {
  struct Row {
    std::string name;
    Bytes packet;
    size_t headerLength;
    size_t payloadLength;
    size_t padding;
  };
  const Bytes base = {0x80, 0x6F, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  auto with = [&](uint8_t first, Bytes tail) {
    Bytes b = base;
    b[0] = first;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // In "padding is the whole body", the body {0, 0, 3} gives an empty payload and 3 bytes of
  // padding. Fifteen CSRCs make a 12+60 = 72-byte header.
  const std::vector<Row> rows = {
      {"header only", base, 12, 0, 0},
      {"padding is the whole body", with(0xA0, {0, 0, 3}), 12, 0, 3},
      {"padding of one byte", with(0xA0, {7, 1}), 12, 1, 1},
      {"empty extension", with(0x90, {0xBE, 0xDE, 0, 0}), 16, 0, 0},
      {"extension exactly to the end", with(0x90, {0xBE, 0xDE, 0, 1, 1, 2, 3, 4}), 20, 0, 0},
      {"fifteen csrcs exactly", with(0x8F, Bytes(60, 0)), 72, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RtpPacketView view;
    ASSERT_EQ(ParseRtpPacket(row.packet, &view), RtpParseResult::kOk);
    EXPECT_EQ(view.header.headerLength, row.headerLength);
    EXPECT_EQ(view.payload.size(), row.payloadLength);
    EXPECT_EQ(view.header.paddingLength, row.padding);
  }
}

// Every prefix of a packet with all optional parts, and random bytes: the
// parser either refuses or returns views inside the given bytes.
TEST(RtpPacketTest, ParserStaysInsideTruncatedAndRandomInput) {
  // The full packet has 12 bytes of header, 12 of CSRCs, 8 of extension, 40 of payload and 5 of
  // padding, 77 bytes in all, so the loop below tries 78 prefixes.
  RTPHeader h = MakeHeader(true, 111, 9, 10, 11);
  h.numCSRCs = 3;
  h.paddingLength = 5;
  const Bytes extData = {1, 2, 3, 4};
  RtpExtension ext{0xBEDE, extData};
  const Bytes full = BuildRtpPacket(h, Bytes(40, 0x33), &ext);
  ASSERT_FALSE(full.empty());

  auto checkInside = [](const Bytes& input) {
    // Copy into an exactly sized heap block so that a sanitizer catches any
    // read past the end.
    std::unique_ptr<uint8_t[]> block(new uint8_t[std::max<size_t>(input.size(), 1)]);
    std::copy(input.begin(), input.end(), block.get());
    std::span<const uint8_t> bytes(block.get(), input.size());
    RtpPacketView view;
    if (ParseRtpPacket(bytes, &view) != RtpParseResult::kOk) return;
    const uint8_t* begin = bytes.data();
    const uint8_t* end = begin + bytes.size();
    EXPECT_GE(view.payload.data(), begin);
    EXPECT_LE(view.payload.data() + view.payload.size(), end);
    // The three parts must add up to the whole input exactly, leaving nothing unaccounted for.
    EXPECT_EQ(view.header.headerLength + view.payload.size() + view.header.paddingLength, bytes.size());
    if (view.hasExtension) {
      EXPECT_GE(view.extension.data.data(), begin);
      EXPECT_LE(view.extension.data.data() + view.extension.data.size(), end);
    }
  };
  for (size_t n = 0; n <= full.size(); ++n) checkInside(Bytes(full.begin(), full.begin() + n));

  // A fixed seed makes the random cases the same on every run.
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> size(0, 120);
  for (int i = 0; i < 5000; ++i) {
    Bytes b(size(rng));
    for (auto& x : b) x = static_cast<uint8_t>(byte(rng));
    // Forces the top bits to version 2 so that most inputs get past the version check, while the
    // P, X and CC bits stay random.
    if (!b.empty()) b[0] = static_cast<uint8_t>(0x80 | (b[0] & 0x3F));  // mostly version 2
    checkInside(b);
  }
}

// The "buffer one byte short" row gives 15 bytes where the 12-byte header plus a 4-byte payload
// needs 16.
TEST(RtpPacketTest, WriterRefusesInvalidHeadersAndSmallBuffers) {
  struct Row {
    std::string name;
    RTPHeader header;
    Bytes extData;
    bool withExtension;
    size_t outSize;
  };
  RTPHeader tooManyCsrcs = MakeHeader(false, 111, 0, 0, 0);
  tooManyCsrcs.numCSRCs = 16;
  RTPHeader tooMuchPadding = MakeHeader(false, 111, 0, 0, 0);
  tooMuchPadding.paddingLength = 256;
  const std::vector<Row> rows = {
      {"payload type 128", MakeHeader(false, 128, 0, 0, 0), {}, false, 100},
      {"sixteen csrcs", tooManyCsrcs, {}, false, 200},
      {"extension not whole words", MakeHeader(false, 111, 0, 0, 0), {1, 2, 3}, true, 100},
      {"padding above 255", tooMuchPadding, {}, false, 400},
      {"buffer one byte short", MakeHeader(false, 111, 0, 0, 0), {}, false, 12 + 4 - 1},
      {"no buffer", MakeHeader(false, 111, 0, 0, 0), {}, false, 0},
  };
  const Bytes payload = {1, 2, 3, 4};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RtpExtension ext{1, row.extData};
    const RtpExtension* e = row.withExtension ? &ext : nullptr;
    Bytes out(row.outSize, 0xEE);
    EXPECT_EQ(WriteRtpPacket(row.header, payload, out, e), 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
    // BuildRtpPacket sizes its own buffer, so only rows with an invalid header must make it
    // refuse.
    if (row.name.rfind("buffer", 0) != 0 && row.name != "no buffer") {
      EXPECT_TRUE(BuildRtpPacket(row.header, payload, e).empty());
    }
  }
  // Eleven bytes are one short of the fixed header.
  Bytes small(11, 0xEE);
  EXPECT_EQ(WriteRtpHeader(MakeHeader(false, 111, 0, 0, 0), small), 0u);
}

// A packet counts as RTCP only if it is version 2 and its second byte is 192 to 223. Inputs
// shorter than two bytes are not RTCP.
TEST(RtpPacketTest, RtcpIsToldApartFromRtp) {
  struct Row {
    Bytes packet;
    bool rtcp;
  };
  const std::vector<Row> rows = {
      {{0x80, 200, 0, 6}, true},   // sender report
      {{0x81, 201, 0, 7}, true},   // receiver report
      {{0x80, 192}, true},         // lowest RTCP type of the range
      {{0x80, 223}, true},         // highest
      {{0x80, 0xEF}, false},       // Opus 111 with marker
      {{0x80, 0x6F}, false},       // Opus 111
      {{0x80, 224}, false},
      {{0x40, 200}, false},        // not version 2
      {{0x80}, false},
      {{}, false},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(IsRtcpPacket(rows[i].packet), rows[i].rtcp);
  }
}

}  // namespace
}  // namespace webrtc
