#pragma once
// The audio coding module of a voice channel, least form: the receive side
// (payload-type bookkeeping, packets into the jitter buffer) and the static
// codec list answered from the Opus-only codec database.
//
// Threads: IncomingPacket and RegisterReceiveCodec on the worker thread;
// GetJitterBuffer takes no lock and may be called from the render thread (its
// result lives as long as the module). The statics are pure.
#include <cstdint>
#include <memory>

#include "audio_engine/acm_codec_database.h"
#include "audio_engine/acm_net_eq.h"
#include "kit/rtp_packet.h"

namespace webrtc {

class AudioCodingModule {
 public:
  virtual ~AudioCodingModule() = default;
  // The legacy module's jitter buffer; null in a module without one.
  virtual ACMNetEQ* GetJitterBuffer() = 0;
  virtual const char* Version() const = 0;
  // 0, or -1 when the record fails the database's receive lookup.
  virtual int32_t RegisterReceiveCodec(const CodecInst& codec) = 0;
  // One received payload (length in bytes) with its RTP header: 0 when it
  // reached the jitter buffer, -1 when refused (negative or oversize length,
  // unregistered payload type).
  virtual int32_t IncomingPacket(const uint8_t* payload, int32_t length, const WebRtcRTPHeader& rtpInfo) = 0;
  virtual int32_t SetMinimumPlayoutDelay(int timeMs) = 0;

  // The legacy module ("acm1") with its QuvoJitterBuffer.
  static std::unique_ptr<AudioCodingModule> Create(int id);

  // The static codec list and checks.
  static int NumberOfCodecs();
  static int Codec(int listId, CodecInst* codec);
  // Fills the record for a name, frequency and channel count: 0 on a match
  // (channels set to the asked number); else pltype -1, empty name, frequency,
  // packet size and rate 0, and -1.
  static int Codec(const char* payloadName, CodecInst* codec, int samplingFreqHz, int channels);
  static int Codec(const char* payloadName, int samplingFreqHz, int channels);
  static bool IsCodecValid(const CodecInst& codec);
};

}  // namespace webrtc
