/*
 * Receives RTP payloads for the legacy audio coding module and passes them on to its jitter
 * buffer. RegisterReceiveCodec stores a channel count for each payload type in receiveChannels_,
 * and IncomingPacket accepts a packet only when its type has a nonzero count there. Both methods
 * work under receiveLock_, which also guards the last payload type and the refusal counter. An
 * accepted payload is copied twice into stereoBuffer_ and handed to RecIn at double length. Delay
 * settings are range-checked here and stored in the jitter buffer.
 */
#include "audio_engine/acm_module_impl.h"

#include <cstring>
#include <string>

#include "audio_engine/occurrence_log_limit.h"
#include "audio_engine/quvo_jitter_buffer.h"
#include "common/logging.h"
#include "common/message_codes.h"
#include "kit/trace.h"

namespace webrtc::acm1 {

using quvo::logging::Log;

// Every payload type starts unregistered (zero channels). The minimum-delay call in the body needs
// jitterBuffer_, which is already initialised when the body runs.
AudioCodingModuleImpl::AudioCodingModuleImpl(int id)
    : id_(id),
      jitterBuffer_(std::make_unique<quvo::audio::QuvoJitterBuffer>()),
      stereoBuffer_(new uint8_t[2 * kMaxPayloadSizeBytes]) {
  std::memset(receiveChannels_, 0, sizeof(receiveChannels_));
  WEBRTC_TRACE(kTraceMemory, kTraceAudioCoding, id_, "Created");
  SetMinimumPlayoutDelay(0);
  jitterBuffer_->SetMaximumDelay(kJitterBufferMaxDelayMs);
}

AudioCodingModuleImpl::~AudioCodingModuleImpl() = default;  // deletes the whole jitter buffer

int32_t AudioCodingModuleImpl::SetMinimumPlayoutDelay(int timeMs) {
  // Both ends of the range are allowed: 0 and 10000 pass, and 10001 returns -1 without touching
  // the stored delay.
  if (timeMs < 0 || timeMs > 10000) {
    WEBRTC_TRACE(kTraceError, kTraceAudioCoding, id_, "Delay must be in the range of 0-10000 milliseconds.");
    return -1;
  }
  return jitterBuffer_->SetMinimumDelay(timeMs);
}

int32_t AudioCodingModuleImpl::RegisterReceiveCodec(const CodecInst& codec) {
  int mirrorId = -1;
  // The codec must be known to the codec database, and its type must index receiveChannels_.
  // Registering a type again overwrites its channel count, and a count of 0 leaves that type
  // refused.
  if (acm2::ACMCodecDB::ReceiverCodecNumber(codec, &mirrorId) < 0 || codec.pltype < 0 || codec.pltype > 127) {
    WEBRTC_TRACE(kTraceError, kTraceAudioCoding, id_, "Wrong codec params to be registered as receive codec");
    return -1;
  }
  std::lock_guard<std::mutex> lock(receiveLock_);
  receiveChannels_[codec.pltype] = codec.channels;
  return 0;
}

int AudioCodingModuleImpl::LastReceivedPayloadType() {
  std::lock_guard<std::mutex> lock(receiveLock_);
  return lastPayloadType_;
}

int32_t AudioCodingModuleImpl::IncomingPacket(const uint8_t* payload, int32_t length,
                                              const WebRtcRTPHeader& rtpInfo) {
  if (length < 0) {
    WEBRTC_TRACE(kTraceError, kTraceAudioCoding, id_, "IncomingPacket() Error, payload-length cannot be negative");
    return -1;
  }
  if (length > kMaxPayloadSizeBytes) {
    Log(quvo::logging::Error,
        "AudioCodingModuleImpl::IncomingPacket() - Payload of " + std::to_string(length) +
            " bytes is longer than " + std::to_string(kMaxPayloadSizeBytes) + ", dropped",
        FILLOG);
    return -1;
  }
  // An empty payload may be null; it still reaches RecIn with length 0.
  if (payload == nullptr && length > 0) return -1;

  const int pt = rtpInfo.header.payloadType;
  int channels = 0;
  uint64_t refused = 0;
  {
    std::lock_guard<std::mutex> lock(receiveLock_);
    channels = (pt >= 0 && pt < 128) ? receiveChannels_[pt] : 0;
    if (channels == 0) {
      // The count is copied while the lock is held, so the log below runs outside the lock and
      // still reports a consistent number.
      refused = ++refusedPackets_;
    } else {
      lastPayloadType_ = pt;
    }
  }
  if (channels == 0) {
    if (quvo::audio::IsLoggedOccurrence(refused)) {
      Log(quvo::logging::Warning,
          "AudioCodingModuleImpl::IncomingPacket() - Payload type " + std::to_string(pt) +
              " is not registered for receiving, packets dropped (" + std::to_string(refused) + " so far)",
          FILLOG);
    }
    return -1;
  }

  // The stereo path (Opus is the only codec and is decoded as stereo even
  // when registered mono): the payload is written twice, one copy behind the
  // other, and the jitter buffer takes the first half.
  if (length > 0) {
    std::memcpy(stereoBuffer_.get(), payload, length);
    std::memcpy(stereoBuffer_.get() + length, payload, length);
  }
  // The copies fit because length is at most kMaxPayloadSizeBytes, so twice the length stays
  // inside the buffer. For example, a 160-byte payload is passed on as 320 bytes.
  return jitterBuffer_->RecIn(stereoBuffer_.get(), length * 2, rtpInfo, 0);
}

}  // namespace webrtc::acm1
