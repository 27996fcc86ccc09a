/*
 * Implements the voice media engine and its channels on top of the VoeWrapper bundles. The engine
 * takes over the process-wide bundle and builds a second private one. It lists the codecs it
 * announces from the engine's own list, filtered and ranked by kCodecPrefs. At Init it records the
 * default AGC configuration before applying the default options through ApplyOptions. Each media
 * channel owns one engine channel, registers with the engine under a lock so error callbacks can
 * find it, hands outgoing packets to the NetworkInterface given by SetInterface, and turns
 * negotiated codecs into engine CodecInst values through FindWebRtcCodec.
 */
#include "session/webrtc_voice_engine.h"

#include <strings.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "common/logging.h"
#include "common/message_codes.h"

namespace cricket {

using quvo::logging::Log;

namespace {

// Negotiated codecs with an id up to this value are matched to engine codecs by id, and higher
// ones by name (see Matches).
constexpr int kMaxStaticPayloadType = 95;
// Opus: the format's default packet time bounds, the ones we prefer, the
// valid bitrates and the default bitrates.
constexpr int kOpusDefaultMinPTime = 3;
constexpr int kOpusDefaultMaxPTime = 120;
constexpr int kPreferredMinPTime = 5;
constexpr int kPreferredMaxPTime = 60;
constexpr int kOpusMinBitrate = 6000;
constexpr int kOpusMaxBitrate = 510000;
constexpr int kOpusStereoBitrate = 64000;
constexpr int kOpusMonoBitrate = 32000;
// 10 ms at 48000 Hz: the network sender's frame.
constexpr int kOpusPacketSamples = 480;
// Packet count passed with SetNACKStatus when the chosen send codec lists "nack" feedback.
constexpr int kNackMaxPackets = 250;
// The one RTP header extension the engine announces, added with id 1 in the constructor.
constexpr char kAudioLevelUri[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
constexpr int kAudioLevelId = 1;

// Case-insensitive, so "OPUS" from the engine list and "opus" from a description compare equal.
bool NameIs(const std::string& name, const char* wanted) { return strcasecmp(name.c_str(), wanted) == 0; }
bool IsOpus(const AudioCodec& codec) { return NameIs(codec.name, "opus"); }

// Stereo only for the exact value "1"; a missing key or any other value makes SetSendCodecs use
// one channel.
bool IsOpusStereoEnabled(const AudioCodec& codec) {
  auto it = codec.params.find("stereo");
  return it != codec.params.end() && it->second == "1";
}

// Inclusive range, so 6000 and 510000 are both accepted, while 0 (no bitrate negotiated) is not.
bool IsValidOpusBitrate(int bitrate) { return bitrate >= kOpusMinBitrate && bitrate <= kOpusMaxBitrate; }

// The whole text as a decimal number; false for anything else.
bool ParseInt(const std::string& text, int* value) {
  // from_chars takes no "+" sign or leading spaces and fails on overflow, and stopping short of
  // the end also fails, so "40000" passes while " 40000" or "40000k" fail.
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && ptr == end;
}

bool HasNack(const AudioCodec& codec) {
  return std::find(codec.feedback.begin(), codec.feedback.end(), "nack") != codec.feedback.end();
}

// Compares name and clock rate only, ignoring channels, and takes the first such row; a codec with
// no row counts as single-rate.
bool IsCodecMultiRate(const webrtc::CodecInst& codec) {
  for (const auto& pref : WebRtcVoiceEngine::kCodecPrefs) {
    if (strcasecmp(pref.name, codec.plname) == 0 && pref.clockrate == codec.plfreq) return pref.is_multi_rate;
  }
  return false;
}

// The codec lookup's match of an engine codec against a negotiated one.
bool Matches(const AudioCodec& engine, const AudioCodec& in) {
  // Example: a negotiated opus with id 111, clock rate 48000, bitrate 0 and 2 channels is compared
  // by name since 111 > 95, passes the rate and bitrate checks because 0 is a wildcard, and needs
  // a 2-channel engine codec; PCMU with id 0 is compared by id alone. Channel counts 0 and 1 both
  // count as mono.
  const bool sameType = in.id <= kMaxStaticPayloadType ? in.id == engine.id : NameIs(in.name, engine.name.c_str());
  return sameType && (in.clockrate == 0 || in.clockrate == engine.clockrate) &&
         (in.bitrate == 0 || engine.bitrate <= 0 || in.bitrate == engine.bitrate) &&
         ((in.channels < 2 && engine.channels < 2) || in.channels == engine.channels);
}

}  // namespace

// Row order is rank: ConstructCodecs gives row i the preference 15 - i, so OPUS gets 15 and
// telephone-event 1. Only engine codecs whose name, clock rate and channels match a row are
// announced, under that row's payload type.
const WebRtcVoiceEngine::CodecPref WebRtcVoiceEngine::kCodecPrefs[15] = {
    {"OPUS", 48000, 2, 111, true},  {"ISAC", 16000, 1, 103, true},  {"ISAC", 32000, 1, 104, true},
    {"CELT", 32000, 1, 109, true},  {"CELT", 32000, 2, 110, true},  {"G722", 16000, 1, 9, false},
    {"ILBC", 8000, 1, 102, false},  {"PCMU", 8000, 1, 0, false},    {"PCMA", 8000, 1, 8, false},
    {"CN", 48000, 1, 107, false},   {"CN", 32000, 1, 106, false},   {"CN", 16000, 1, 105, false},
    {"CN", 8000, 1, 13, false},     {"red", 8000, 1, 127, false},   {"telephone-event", 8000, 1, 126, false},
};

// Every processing switch starts off; an AGC delta of 0 keeps the target level at the engine's
// default when ApplyOptions handles it.
AudioOptions VoiceEngineDefaultOptions() {
  AudioOptions options;
  options.echo_cancellation.Set(false);
  options.auto_gain_control.Set(false);
  options.noise_suppression.Set(false);
  options.highpass_filter.Set(false);
  options.stereo_swapping.Set(false);
  options.typing_detection.Set(false);
  options.conference_mode.Set(true);
  options.adjust_agc_delta.Set(0);
  options.experimental_agc.Set(false);
  options.experimental_aec.Set(false);
  options.aec_dump.Set(false);
  options.experimental_acm.Set(false);
  return options;
}

// voe_wrapper_ is the process-wide bundle, which this engine now owns and deletes in its
// destructor; voe_wrapper_sc_ is a separate bundle with its own voice engine. Error callbacks are
// registered on the shared bundle only.
WebRtcVoiceEngine::WebRtcVoiceEngine()
    : voe_wrapper_(TakeSharedVoeWrapper()), voe_wrapper_sc_(std::make_unique<VoeWrapper>()) {
  initialized_ = false;
  voe_wrapper_->base()->RegisterVoiceEngineObserver(*this);
  default_agc_config_ = webrtc::AgcConfig{};
  ConstructCodecs();
  RtpHeaderExtension audioLevel;
  audioLevel.id = kAudioLevelId;
  audioLevel.uri = kAudioLevelUri;
  rtp_header_extensions_.push_back(std::move(audioLevel));
  options_ = VoiceEngineDefaultOptions();
  // voe_config_ is passed to every engine CreateChannel call, so each media channel's engine
  // channel gets this factory.
  voe_config_.Set<webrtc::AudioCodingModuleFactory>(new webrtc::AudioCodingModuleFactory());
}

WebRtcVoiceEngine::~WebRtcVoiceEngine() {
  // Stops error callbacks before the bundle and its engine go.
  voe_wrapper_->base()->DeRegisterVoiceEngineObserver();
  // The private bundle is deleted before the shared one.
  voe_wrapper_sc_.reset();
  // The voice engine goes with its mixer, channels and sound card module; a
  // later GetSharedVoeWrapper builds a new one.
  DeleteSharedVoeWrapper(voe_wrapper_);
}

void WebRtcVoiceEngine::ConstructCodecs() {
  webrtc::VoECodec* codec = voe_wrapper_->codec();
  const int count = codec->NumOfCodecs();
  for (int i = 0; i < count; ++i) {
    webrtc::CodecInst voe_codec;
    if (codec->GetCodec(i, voe_codec) != 0) continue;
    if (strcasecmp(voe_codec.plname, "L16") == 0) continue;
    const CodecPref* pref = nullptr;
    for (const auto& row : kCodecPrefs) {
      if (strcasecmp(row.name, voe_codec.plname) == 0 && row.clockrate == voe_codec.plfreq &&
          row.channels == voe_codec.channels) {
        pref = &row;
        break;
      }
    }
    if (pref == nullptr) continue;  // not a codec this engine announces
    AudioCodec announced;
    announced.id = pref->payload_type;
    announced.name = voe_codec.plname;
    announced.clockrate = voe_codec.plfreq;
    announced.bitrate = voe_codec.rate;
    announced.channels = voe_codec.channels;
    // Example: the ISAC/32000 row has index 2, so its codec gets preference 13.
    announced.preference = 15 - static_cast<int>(pref - kCodecPrefs);
    // ISAC is announced with bitrate 0, which Matches treats as any bitrate.
    if (NameIs(announced.name, "ISAC")) announced.bitrate = 0;
    if (IsOpus(announced)) {
      // Given only where they differ from the format's defaults.
      if (kPreferredMinPTime != kOpusDefaultMinPTime) announced.params["minptime"] = std::to_string(kPreferredMinPTime);
      if (kPreferredMaxPTime != kOpusDefaultMaxPTime) announced.params["maxptime"] = std::to_string(kPreferredMaxPTime);
    }
    codecs_.push_back(announced);
  }
  // Highest preference first; the sort is stable, so engine entries that match the same row keep
  // their engine order.
  std::stable_sort(codecs_.begin(), codecs_.end(),
                   [](const AudioCodec& a, const AudioCodec& b) { return a.preference > b.preference; });
}

bool WebRtcVoiceEngine::Init(talk_base::Thread*) {
  // A failed base Init terminates both bundles' engines; failures of the later steps return false
  // without that, leaving initialized_ false.
  if (voe_wrapper_->base()->Init(nullptr) == -1) {
    Terminate();
    return false;
  }
  char version[1024] = {};
  voe_wrapper_->base()->GetVersion(version);
  // Must come before SetOptions: ApplyOptions derives every AGC configuration it sets from
  // default_agc_config_.
  if (voe_wrapper_->processing()->GetAgcConfig(default_agc_config_) == -1) return false;
  if (!SetOptions(VoiceEngineDefaultOptions())) return false;
  if (voe_wrapper_->dtmf()->SetDtmfFeedbackStatus(false) == -1) return false;
  initialized_ = true;
  return true;
}

// Clears initialized_ first, then terminates the private engine before the shared one.
void WebRtcVoiceEngine::Terminate() {
  initialized_ = false;
  voe_wrapper_sc_->base()->Terminate();
  voe_wrapper_->base()->Terminate();
}

VoiceMediaChannel* WebRtcVoiceEngine::CreateChannel() {
  auto channel = std::make_unique<WebRtcVoiceMediaChannel>(this);
  // When valid() reports false, the unique_ptr deletes the channel and the caller gets null.
  if (!channel->valid()) return nullptr;
  return channel.release();  // owned by the channel manager's voice channel
}

int WebRtcVoiceEngine::CreateMediaVoiceChannel() { return voe_wrapper_->base()->CreateChannel(voe_config_); }

bool WebRtcVoiceEngine::SetOptions(const AudioOptions& options) {
  // options_ changes only when every step of ApplyOptions succeeded; a failure part-way leaves the
  // earlier steps applied on the engine.
  if (!ApplyOptions(options)) return false;
  options_ = options;
  return true;
}

bool WebRtcVoiceEngine::ApplyOptions(const AudioOptions& options) {
  webrtc::VoEAudioProcessing* processing = voe_wrapper_->processing();
  bool value = false;
  // Each option is applied only when it is set; an unset one leaves the engine's current setting.
  if (options.echo_cancellation.Get(&value) && processing->SetEcStatus(value, webrtc::kEcConference) == -1) {
    return false;
  }
  if (options.auto_gain_control.Get(&value) && processing->SetAgcStatus(value, webrtc::kAgcDefault) == -1) {
    return false;
  }
  if (options.noise_suppression.Get(&value) && processing->SetNsStatus(value, webrtc::kNsDefault) == -1) {
    return false;
  }
  if (options.highpass_filter.Get(&value) && processing->EnableHighPassFilter(value) == -1) return false;
  // Failures of these two are not fatal.
  if (options.stereo_swapping.Get(&value)) processing->EnableStereoChannelSwapping(value);
  if (options.typing_detection.Get(&value)) processing->SetTypingDetectionStatus(value);

  int delta = 0;
  if (options.adjust_agc_delta.Get(&delta)) {
    webrtc::AgcConfig config = default_agc_config_;
    // Example: a default target of 3 dBOv with delta 2 gives 1; the delta counts from the default
    // level, not from the last level set.
    config.targetLeveldBOv = static_cast<unsigned short>(default_agc_config_.targetLeveldBOv - delta);
    if (processing->SetAgcConfig(config) == -1) return false;
  }
  if (options.tx_agc_target_dbov.IsSet() || options.tx_agc_digital_compression_gain.IsSet() ||
      options.tx_agc_limiter.IsSet()) {
    // Starts again from the default configuration, so when adjust_agc_delta is also set, this call
    // replaces the level the delta produced.
    webrtc::AgcConfig config = default_agc_config_;
    uint16_t level = 0;
    if (options.tx_agc_target_dbov.Get(&level)) config.targetLeveldBOv = level;
    if (options.tx_agc_digital_compression_gain.Get(&level)) config.digitalCompressionGaindB = level;
    // Get writes limiterEnable only when the option is set; otherwise the default value stays.
    options.tx_agc_limiter.Get(&config.limiterEnable);
    if (processing->SetAgcConfig(config) == -1) return false;
  }
  if (options.aec_dump.Get(&value) && value) {
    Log(quvo::logging::Warning, "WebRtcVoiceEngine::ApplyOptions() - No echo canceller runs: no dump is written",
        FILLOG);
  }
  // The extra options are passed even when experimental_aec is unset, then as an empty Config.
  webrtc::AudioProcessing* apm = voe_wrapper_->base()->audio_processing();
  if (apm) {
    webrtc::Config config;
    if (options.experimental_aec.Get(&value)) config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(value));
    apm->SetExtraOptions(config);
  }
  if (options.experimental_acm.Get(&value)) SetUseNewAcm(value);
  uint32_t rate = 0;
  // The sound card runs at 48000 Hz; another rate is refused (not fatal).
  if (options.recording_sample_rate.Get(&rate)) voe_wrapper_->hw()->SetRecordingSampleRate(rate);
  if (options.playout_sample_rate.Get(&rate)) voe_wrapper_->hw()->SetPlayoutSampleRate(rate);
  return true;
}

void WebRtcVoiceEngine::SetUseNewAcm(bool enable) {
  // use_new_acm_ is never changed here, so every call asking for the other value logs the warning
  // again.
  if (enable == use_new_acm_) return;
  // Only the legacy module exists here: the program's jitter buffer sits on
  // it, and a channel without it would play nothing.
  Log(quvo::logging::Warning,
      "WebRtcVoiceEngine::SetUseNewAcm() - The newer audio coding module is not available; channels keep the "
      "legacy module",
      FILLOG);
}

// Returns on the first engine codec that matches. out, when given, gets that codec's CodecInst
// with the negotiated payload id, plus the negotiated bitrate for a multi-rate codec when one was
// given. Example: a negotiated opus with id 111 and bitrate 40000 gives pltype 111 and rate 40000.
bool WebRtcVoiceEngine::FindWebRtcCodec(const AudioCodec& in, webrtc::CodecInst* out) {
  webrtc::VoECodec* codec = voe_wrapper_->codec();
  const int count = codec->NumOfCodecs();
  for (int i = 0; i < count; ++i) {
    webrtc::CodecInst voe_codec;
    if (codec->GetCodec(i, voe_codec) != 0) continue;
    AudioCodec engineCodec;
    engineCodec.id = voe_codec.pltype;
    engineCodec.name = voe_codec.plname;
    engineCodec.clockrate = voe_codec.plfreq;
    engineCodec.bitrate = voe_codec.rate;
    engineCodec.channels = voe_codec.channels;
    const bool multiRate = IsCodecMultiRate(voe_codec);
    if (multiRate) engineCodec.bitrate = 0;  // any negotiated bitrate is one of its rates
    if (!Matches(engineCodec, in)) continue;
    if (out) {
      *out = voe_codec;
      out->pltype = in.id;
      if (multiRate && in.bitrate != 0) out->rate = in.bitrate;
    }
    return true;
  }
  return false;
}

WebRtcVoiceMediaChannel* WebRtcVoiceEngine::FindChannel(int voeChannel) {
  // channels_ is guarded by channelsLock_, which RegisterChannel and UnregisterChannel also take.
  std::lock_guard<std::mutex> lock(channelsLock_);
  for (WebRtcVoiceMediaChannel* channel : channels_) {
    if (channel->GetChannelId() == voeChannel) return channel;
  }
  return nullptr;
}

void WebRtcVoiceEngine::RegisterChannel(WebRtcVoiceMediaChannel* channel) {
  std::lock_guard<std::mutex> lock(channelsLock_);
  channels_.push_back(channel);
}

void WebRtcVoiceEngine::UnregisterChannel(WebRtcVoiceMediaChannel* channel) {
  std::lock_guard<std::mutex> lock(channelsLock_);
  channels_.erase(std::remove(channels_.begin(), channels_.end(), channel), channels_.end());
}

void WebRtcVoiceEngine::CallbackOnError(int channel, int errCode) {
  // Errors of the engine as a whole come with channel -1 (the sound card).
  const bool known = channel == -1 || FindChannel(channel) != nullptr;
  Log(quvo::logging::Warning,
      "WebRtcVoiceEngine::CallbackOnError() - VoiceEngine error " + std::to_string(errCode) + " reported on channel " +
          std::to_string(channel) + (known ? "" : " (no media channel)"),
      FILLOG);
}

WebRtcVoiceMediaChannel::WebRtcVoiceMediaChannel(WebRtcVoiceEngine* engine)
    : engine_(engine), voe_channel_(engine->CreateMediaVoiceChannel()) {
  // voe_channel_ ends as -1 when either step fails, which the destructor reads as nothing to tear
  // down; only a fully set-up channel is registered with the engine.
  if (voe_channel_ == -1) return;
  if (voe()->network()->RegisterExternalTransport(voe_channel_, *this) == -1) {
    voe()->base()->DeleteChannel(voe_channel_);
    voe_channel_ = -1;
    return;
  }
  engine_->RegisterChannel(this);
}

WebRtcVoiceMediaChannel::~WebRtcVoiceMediaChannel() {
  if (voe_channel_ == -1) return;
  // Unregistered first, so error callbacks stop finding it while the channel is torn down.
  engine_->UnregisterChannel(this);
  SetSend(false);
  SetPlayout(false);
  // After this no packet of the channel reaches this object.
  voe()->network()->DeRegisterExternalTransport(voe_channel_);
  voe()->base()->DeleteChannel(voe_channel_);
}

void WebRtcVoiceMediaChannel::SetInterface(NetworkInterface* network) {
  // Waits for a packet the sender thread is handing over right now.
  std::lock_guard<std::mutex> lock(networkLock_);
  network_ = network;
}

int WebRtcVoiceMediaChannel::SendPacket(int, const void* data, size_t length) {
  // Returns the byte count on success and -1 when no network interface is set or it refuses the
  // packet; the lock keeps network_ from changing during the send.
  std::lock_guard<std::mutex> lock(networkLock_);
  if (network_ == nullptr || !network_->SendPacket(static_cast<const uint8_t*>(data), length)) return -1;
  return static_cast<int>(length);
}

int WebRtcVoiceMediaChannel::SendRTCPPacket(int, const void* data, size_t length) {
  std::lock_guard<std::mutex> lock(networkLock_);
  if (network_ == nullptr || !network_->SendRtcp(static_cast<const uint8_t*>(data), length)) return -1;
  return static_cast<int>(length);
}

void WebRtcVoiceMediaChannel::OnPacketReceived(const uint8_t* data, size_t length) {
  voe()->network()->ReceivedRTPPacket(voe_channel_, data, length);
}

bool WebRtcVoiceMediaChannel::SetRecvCodecs(const std::vector<AudioCodec>& codecs) {
  // Stops at the first codec that is unknown or refused and returns false, with the codecs before
  // it already set.
  for (const auto& codec : codecs) {
    webrtc::CodecInst voe_codec;
    if (!engine_->FindWebRtcCodec(codec, &voe_codec)) return false;
    if (voe()->codec()->SetRecPayloadType(voe_channel_, voe_codec) == -1) return false;
  }
  return true;
}

bool WebRtcVoiceMediaChannel::SetSendCodecs(const std::vector<AudioCodec>& codecs) {
  return SetSendCodecs(voe_channel_, codecs);
}

bool WebRtcVoiceMediaChannel::SetSendCodecs(int channel, const std::vector<AudioCodec>& codecs) {
  // Off unless the chosen codec asks for it.
  voe()->codec()->SetVADStatus(channel, false);
  voe()->rtp()->SetNACKStatus(channel, false, 0);
  voe()->rtp()->SetFECStatus(channel, false);

  webrtc::CodecInst send_codec;
  send_codec.pltype = -1;
  bool found_send_codec = false;
  // The first codec the engine knows becomes the send codec; later ones are looked up but leave it
  // unchanged.
  for (const auto& codec : codecs) {
    webrtc::CodecInst voe_codec;
    if (!engine_->FindWebRtcCodec(codec, &voe_codec)) continue;  // unknown codec
    if (IsOpus(codec)) {
      // Example: opus with stereo=1, bitrate 0 and maxaveragebitrate=40000 gets 2 channels, first
      // the default 64000 and then 40000 from the parameter; a parameter of 700000 is out of range
      // and leaves 64000.
      voe_codec.channels = IsOpusStereoEnabled(codec) ? 2 : 1;
      if (!IsValidOpusBitrate(codec.bitrate)) {
        voe_codec.rate = voe_codec.channels == 2 ? kOpusStereoBitrate : kOpusMonoBitrate;
      }
      // Every packet carries one 10 ms frame of the network sender.
      voe_codec.pacsize = kOpusPacketSamples;
      auto maxBitrate = codec.params.find("maxaveragebitrate");
      int bitrate = 0;
      if (maxBitrate != codec.params.end() && ParseInt(maxBitrate->second, &bitrate) &&
          IsValidOpusBitrate(bitrate)) {
        voe_codec.rate = bitrate;
      }
    }
    // Telephone events, comfort noise and redundancy are not in the engine's
    // codec list, so the lookup above never lets them through.
    if (!found_send_codec) {
      send_codec = voe_codec;
      found_send_codec = true;
      // NACK is not done: asking for it is refused by the engine, which does
      // not fail the codec choice.
      if (HasNack(codec)) voe()->rtp()->SetNACKStatus(channel, true, kNackMaxPackets);
      if (voe()->codec()->SetSendCodec(channel, send_codec) == -1) return false;
    }
  }
  if (!found_send_codec) {
    // The kit's fall-back to PCMU/8000, which the Opus-only engine does not
    // have: no send codec, so the description cannot be used.
    AudioCodec pcmu;
    pcmu.id = 0;
    pcmu.name = "PCMU";
    pcmu.clockrate = 8000;
    pcmu.channels = 1;
    if (!engine_->FindWebRtcCodec(pcmu, &send_codec)) return false;
    if (voe()->codec()->SetSendCodec(channel, send_codec) == -1) return false;
  }
  // send_codec_ is replaced only on success; each failure return above leaves the previous value.
  send_codec_ = std::make_unique<webrtc::CodecInst>(send_codec);
  return true;
}

bool WebRtcVoiceMediaChannel::SetSendSsrc(uint32_t ssrc) {
  return voe()->rtp()->SetLocalSSRC(voe_channel_, ssrc) == 0;
}

bool WebRtcVoiceMediaChannel::SetSend(bool send) {
  // A call with the current state does nothing; stopping ignores the engine's result and always
  // records send_ as false.
  if (send == send_) return true;
  if (send) {
    if (voe()->base()->StartSend(voe_channel_) == -1) return false;
  } else {
    voe()->base()->StopSend(voe_channel_);
  }
  send_ = send;
  return true;
}

bool WebRtcVoiceMediaChannel::SetPlayout(bool playout) {
  if (playout == playout_) return true;
  if (playout) {
    // Receive starts before playout and stops after it.
    if (voe()->base()->StartReceive(voe_channel_) == -1 || voe()->base()->StartPlayout(voe_channel_) == -1) {
      return false;
    }
  } else {
    voe()->base()->StopPlayout(voe_channel_);
    voe()->base()->StopReceive(voe_channel_);
  }
  playout_ = playout;
  return true;
}

void RegisterWebRtcVoiceEngine() {
  // Each call of the maker builds a new engine, which takes over the process-wide bundle in its
  // constructor.
  SetMediaEngineMaker([] { return std::make_unique<WebRtcVoiceEngine>(); });
}

}  // namespace cricket
