/*
 * Answers the module's static codec queries straight from acm2::ACMCodecDB, so only its entries
 * are ever found, and builds the legacy module in Create.
 */
#include "audio_engine/acm_audio_coding_module.h"

#include "audio_engine/acm_module_impl.h"
#include "kit/trace.h"

namespace webrtc {

std::unique_ptr<AudioCodingModule> AudioCodingModule::Create(int id) {
  return std::make_unique<acm1::AudioCodingModuleImpl>(id);
}

int AudioCodingModule::NumberOfCodecs() { return acm2::ACMCodecDB::kNumCodecs; }

int AudioCodingModule::Codec(int listId, CodecInst* codec) { return acm2::ACMCodecDB::Codec(listId, codec); }

int AudioCodingModule::Codec(const char* payloadName, CodecInst* codec, int samplingFreqHz, int channels) {
  if (codec == nullptr) return -1;
  // On a miss, the record is reset field by field instead of being left as it was, and channels
  // keeps the caller's value.
  const int codecId = acm2::ACMCodecDB::CodecId(payloadName, samplingFreqHz, channels);
  if (codecId < 0) {
    codec->plname[0] = '\0';
    codec->pltype = -1;
    codec->pacsize = 0;
    codec->rate = 0;
    codec->plfreq = 0;
    return -1;
  }
  acm2::ACMCodecDB::Codec(codecId, codec);
  codec->channels = channels;  // Opus is listed once for mono and stereo
  return 0;
}

int AudioCodingModule::Codec(const char* payloadName, int samplingFreqHz, int channels) {
  return acm2::ACMCodecDB::CodecId(payloadName, samplingFreqHz, channels);
}

bool AudioCodingModule::IsCodecValid(const CodecInst& codec) {
  int mirrorId = -1;
  // Any negative kInvalid code from the database's check means rejection; the mirror id is filled
  // but not used here.
  if (acm2::ACMCodecDB::CodecNumber(codec, &mirrorId) < 0) {
    WEBRTC_TRACE(kTraceError, kTraceAudioCoding, -1, "Invalid codec setting");
    return false;
  }
  return true;
}

}  // namespace webrtc
