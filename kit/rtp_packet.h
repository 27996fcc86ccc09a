#pragma once
// RTP (RFC 3550) header writing and bounds-checked parsing: the one RTP code
// path of the voice channel and the media transport.
//
// Pure functions without state; any thread. The parser never reads outside
// the given bytes: every length field (CSRC count, extension length, padding
// count) is checked against what is left before it is used, and the views it
// returns point into the caller's buffer (valid as long as that buffer is).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace webrtc {

constexpr size_t kRtpHeaderSize = 12;      // fixed part, bytes
constexpr int kRtpCsrcSize = 15;           // the CC field has four bits
constexpr size_t kRtpMaxPacketSize = 1500; // what the transport sends in one datagram
constexpr uint8_t kRtpVersion = 2;

// The fields of one RTP header (the kit's record).
struct RTPHeader {
  bool markerBit = false;
  uint8_t payloadType = 0;  // 0..127
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t numCSRCs = 0;  // 0..15
  uint32_t arrOfCSRCs[kRtpCsrcSize] = {};
  // Bytes of padding at the end of the packet, the count byte included
  // (0: none). Parsed from, or written to, the packet.
  size_t paddingLength = 0;
  // Bytes from the start of the packet to the payload: fixed header, CSRCs
  // and the extension block with its 4-byte head. Set by the parser.
  size_t headerLength = 0;
};

// What the audio coding module receives with each payload (the kit's record).
struct WebRtcRTPHeader {
  RTPHeader header;
};

// A header extension block (RFC 3550 5.3.1): a 16-bit profile value and data
// whose length is a whole number of 32-bit words.
struct RtpExtension {
  uint16_t profile = 0;
  std::span<const uint8_t> data;
};

// A parsed packet: header fields, and views into the caller's bytes.
struct RtpPacketView {
  RTPHeader header;
  bool hasExtension = false;
  RtpExtension extension;
  std::span<const uint8_t> payload;
};

enum class RtpParseResult {
  kOk = 0,
  kTooShort,          // fewer than 12 bytes
  kBadVersion,        // version field is not 2
  kCsrcOverrun,       // the CSRC list runs past the end
  kExtensionOverrun,  // the extension head or its data runs past the end
  kBadPadding,        // padding flag set with a count of 0 or more than is left
};

// A short English name of the result for log lines ("ok", "too short", ...).
const char* RtpParseResultName(RtpParseResult result);

// Parses packet into *out (untouched unless the result is kOk).
RtpParseResult ParseRtpPacket(std::span<const uint8_t> packet, RtpPacketView* out);

// Bytes WriteRtpHeader writes for this header and extension (0 when the
// header cannot be written: more than 15 CSRCs, payload type above 127,
// extension data not a whole number of words or longer than 65535 words).
size_t RtpHeaderLength(const RTPHeader& header, const RtpExtension* extension = nullptr);

// Writes version 2, padding flag (when header.paddingLength > 0), extension
// flag, CSRC count, marker, payload type, sequence number, timestamp, SSRC,
// CSRCs and the extension block, in network byte order. Returns the bytes
// written, or 0 (and writes nothing) when the header is invalid or out is too
// small.
size_t WriteRtpHeader(const RTPHeader& header, std::span<uint8_t> out,
                      const RtpExtension* extension = nullptr);

// Header, payload and header.paddingLength bytes of padding (1..255, the last
// byte holding the count) into out. Returns the packet length, or 0 (nothing
// written) when invalid or out is too small.
size_t WriteRtpPacket(const RTPHeader& header, std::span<const uint8_t> payload,
                      std::span<uint8_t> out, const RtpExtension* extension = nullptr);

// The same into a new vector (empty when invalid).
std::vector<uint8_t> BuildRtpPacket(const RTPHeader& header, std::span<const uint8_t> payload,
                                    const RtpExtension* extension = nullptr);

// With RTP and RTCP on one port (RFC 5761): true when the second byte of a
// packet of at least 2 bytes with version 2 marks an RTCP packet type
// (192..223), which no RTP payload type in use can produce.
bool IsRtcpPacket(std::span<const uint8_t> packet);

}  // namespace webrtc
