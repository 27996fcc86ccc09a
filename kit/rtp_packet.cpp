/*
 * Encodes and decodes RTP packets in network byte order through small read and write helpers.
 * ParseRtpPacket walks the fixed header, the CSRC list, the optional extension block and the
 * trailing padding, advancing one offset and checking each length against the bytes left.
 * RtpHeaderLength validates a header and sizes it, and WriteRtpHeader fills exactly those bytes.
 * WriteRtpPacket appends payload and padding after the header, and BuildRtpPacket allocates that
 * exact size and calls WriteRtpPacket.
 */
#include "kit/rtp_packet.h"

#include <cstring>

namespace webrtc {
namespace {

constexpr size_t kCsrcBytes = 4;
constexpr size_t kExtensionHeadBytes = 4;
constexpr size_t kMaxPadding = 255;

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Read32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void Write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Write32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

const char* RtpParseResultName(RtpParseResult result) {
  switch (result) {
    case RtpParseResult::kOk:
      return "ok";
    case RtpParseResult::kTooShort:
      return "shorter than an RTP header";
    case RtpParseResult::kBadVersion:
      return "not RTP version 2";
    case RtpParseResult::kCsrcOverrun:
      return "CSRC list runs past the end";
    case RtpParseResult::kExtensionOverrun:
      return "header extension runs past the end";
    case RtpParseResult::kBadPadding:
      return "invalid padding count";
  }
  return "unknown";
}

RtpParseResult ParseRtpPacket(std::span<const uint8_t> packet, RtpPacketView* out) {
  const size_t length = packet.size();
  if (length < kRtpHeaderSize) return RtpParseResult::kTooShort;
  const uint8_t* p = packet.data();
  // The top two bits hold the version: a first byte of 0x90 gives version 2, with the extension
  // bit 0x10 set, no padding and a CSRC count of 0.
  if ((p[0] >> 6) != kRtpVersion) return RtpParseResult::kBadVersion;
  const bool padding = (p[0] & 0x20) != 0;
  const bool extension = (p[0] & 0x10) != 0;
  const uint8_t csrcCount = p[0] & 0x0f;

  RtpPacketView view;
  view.header.markerBit = (p[1] & 0x80) != 0;
  view.header.payloadType = p[1] & 0x7f;
  view.header.sequenceNumber = Read16(p + 2);
  view.header.timestamp = Read32(p + 4);
  view.header.ssrc = Read32(p + 8);

  // Every step below compares against what is left, never adds to a pointer
  // first, so no length field can move a read past the end.
  size_t offset = kRtpHeaderSize;
  // The count is at most 15, so at most 60 bytes are needed; a 12-byte packet with a count of 1
  // has 0 bytes left against 4 needed and is refused.
  if (length - offset < csrcCount * kCsrcBytes) return RtpParseResult::kCsrcOverrun;
  view.header.numCSRCs = csrcCount;
  for (uint8_t i = 0; i < csrcCount; ++i) {
    view.header.arrOfCSRCs[i] = Read32(p + offset);
    offset += kCsrcBytes;
  }

  if (extension) {
    if (length - offset < kExtensionHeadBytes) return RtpParseResult::kExtensionOverrun;
    const uint16_t profile = Read16(p + offset);
    // The length field counts 32-bit words, not bytes: a value of 2 means 8 data bytes after the
    // 4-byte head.
    const size_t dataBytes = static_cast<size_t>(Read16(p + offset + 2)) * 4;
    offset += kExtensionHeadBytes;
    if (length - offset < dataBytes) return RtpParseResult::kExtensionOverrun;
    view.hasExtension = true;
    view.extension.profile = profile;
    view.extension.data = packet.subspan(offset, dataBytes);
    offset += dataBytes;
  }
  view.header.headerLength = offset;

  size_t paddingBytes = 0;
  if (padding) {
    // The last byte counts the padding, itself included (RFC 3550 5.1), so 0
    // is not a valid count and the padding may not reach into the header.
    paddingBytes = p[length - 1];
    // With 20 bytes, a 12-byte header and a last byte of 4, the payload is bytes 12 to 15 and 4
    // padding bytes follow; a last byte of 9 exceeds the 8 bytes left and is refused.
    if (paddingBytes == 0 || paddingBytes > length - offset) return RtpParseResult::kBadPadding;
  }
  view.header.paddingLength = paddingBytes;
  view.payload = packet.subspan(offset, length - offset - paddingBytes);
  *out = view;
  return RtpParseResult::kOk;
}

size_t RtpHeaderLength(const RTPHeader& header, const RtpExtension* extension) {
  // Rejected so that the four-bit count and seven-bit type cannot spill into the neighbouring flag
  // bits when WriteRtpHeader ORs them in.
  if (header.numCSRCs > kRtpCsrcSize || header.payloadType > 127) return 0;
  size_t length = kRtpHeaderSize + header.numCSRCs * kCsrcBytes;
  if (extension != nullptr) {
    const size_t dataBytes = extension->data.size();
    // The word count must fit the 16-bit length field. A result of 0 can only mean an error, since
    // a valid header is at least 12 bytes.
    if (dataBytes % 4 != 0 || dataBytes / 4 > 0xffff) return 0;
    length += kExtensionHeadBytes + dataBytes;
  }
  return length;
}

size_t WriteRtpHeader(const RTPHeader& header, std::span<uint8_t> out,
                      const RtpExtension* extension) {
  const size_t length = RtpHeaderLength(header, extension);
  if (length == 0 || out.size() < length) return 0;
  uint8_t* p = out.data();
  // The padding flag follows header.paddingLength alone; the padding bytes themselves are appended
  // by WriteRtpPacket.
  p[0] = static_cast<uint8_t>((kRtpVersion << 6) | (header.paddingLength > 0 ? 0x20 : 0) |
                              (extension != nullptr ? 0x10 : 0) | header.numCSRCs);
  p[1] = static_cast<uint8_t>((header.markerBit ? 0x80 : 0) | header.payloadType);
  Write16(p + 2, header.sequenceNumber);
  Write32(p + 4, header.timestamp);
  Write32(p + 8, header.ssrc);
  size_t offset = kRtpHeaderSize;
  for (uint8_t i = 0; i < header.numCSRCs; ++i) {
    Write32(p + offset, header.arrOfCSRCs[i]);
    offset += kCsrcBytes;
  }
  if (extension != nullptr) {
    Write16(p + offset, extension->profile);
    Write16(p + offset + 2, static_cast<uint16_t>(extension->data.size() / 4));
    offset += kExtensionHeadBytes;
    // Skipped for empty data, whose data() may be null, which memcpy must not receive.
    if (!extension->data.empty()) {
      std::memcpy(p + offset, extension->data.data(), extension->data.size());
      offset += extension->data.size();
    }
  }
  return offset;
}

size_t WriteRtpPacket(const RTPHeader& header, std::span<const uint8_t> payload,
                      std::span<uint8_t> out, const RtpExtension* extension) {
  // The count is stored in a single byte, so no more than 255 can be written.
  if (header.paddingLength > kMaxPadding) return 0;
  const size_t headerLength = RtpHeaderLength(header, extension);
  if (headerLength == 0) return 0;
  const size_t total = headerLength + payload.size() + header.paddingLength;
  if (out.size() < total) return 0;
  // Its result is not checked, because the same header length and out's size were already checked
  // above.
  WriteRtpHeader(header, out, extension);
  if (!payload.empty()) std::memcpy(out.data() + headerLength, payload.data(), payload.size());
  if (header.paddingLength > 0) {
    uint8_t* pad = out.data() + headerLength + payload.size();
    // A paddingLength of 4 writes 00 00 00 04; the count includes its own byte, as ParseRtpPacket
    // expects.
    std::memset(pad, 0, header.paddingLength - 1);
    pad[header.paddingLength - 1] = static_cast<uint8_t>(header.paddingLength);
  }
  return total;
}

std::vector<uint8_t> BuildRtpPacket(const RTPHeader& header, std::span<const uint8_t> payload,
                                    const RtpExtension* extension) {
  if (header.paddingLength > kMaxPadding) return {};
  const size_t headerLength = RtpHeaderLength(header, extension);
  if (headerLength == 0) return {};
  std::vector<uint8_t> packet(headerLength + payload.size() + header.paddingLength);
  if (WriteRtpPacket(header, payload, packet, extension) != packet.size()) return {};
  return packet;
}

bool IsRtcpPacket(std::span<const uint8_t> packet) {
  if (packet.size() < 2 || (packet[0] >> 6) != kRtpVersion) return false;
  // An RTP second byte is the marker plus the payload type, so 192..223 would mean marker set with
  // types 64..95; RTCP sender and receiver reports are 200 and 201.
  return packet[1] >= 192 && packet[1] <= 223;
}

}  // namespace webrtc
