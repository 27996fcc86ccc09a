#pragma once
// The voice media engine: announces Opus (payload type 111, 48000 Hz,
// stereo, minptime 5, maxptime 60), makes one voice media channel per peer
// connection on the process-wide voice engine, turns negotiated codec lists
// into that channel's send codec (10 ms packets) and keeps the engine's
// voice processing off.
//
// Threads: the engine is constructed, initialised, terminated and destroyed
// on the worker thread (the peer-connection factory's initialisation); its
// media channels are created, configured, fed and destroyed there too. A
// media channel's packets leave on the network sender's thread through
// SendPacket, which takes networkLock_; SetInterface takes the same lock, so
// once the network is cleared no packet reaches it. CallbackOnError runs on
// the voice engine's process thread.
#include <memory>
#include <mutex>
#include <vector>

#include "audio_engine/voe_audio_processing.h"
#include "audio_engine/voe_config.h"
#include "audio_engine/voe_network.h"
#include "session/audio_options.h"
#include "session/media_engine.h"
#include "session/webrtc_voe.h"

namespace cricket {

class WebRtcVoiceMediaChannel;

// The options the engine starts with: voice processing off, conference mode
// on.
AudioOptions VoiceEngineDefaultOptions();

class WebRtcVoiceEngine : public MediaEngineInterface, public webrtc::VoiceEngineObserver {
 public:
  // The preference table of the codec list, highest preference first.
  struct CodecPref {
    const char* name;
    int clockrate;
    int channels;
    int payload_type;
    bool is_multi_rate;
  };
  static const CodecPref kCodecPrefs[15];

  // Takes over the process-wide voice engine bundle, and builds the bundle
  // of its sound-clip engine (whose mixer clears the music folder).
  WebRtcVoiceEngine();
  // Deletes the sound-clip bundle, then the shared bundle, clearing the
  // process-wide pointer.
  ~WebRtcVoiceEngine() override;

  // Initialises the voice engine (which chooses the sound card) and applies
  // the default options; false, with the voice engine terminated, when the
  // voice engine cannot be initialised.
  bool Init(talk_base::Thread* workerThread) override;
  void Terminate() override;
  VoiceMediaChannel* CreateChannel() override;
  const std::vector<AudioCodec>& audio_codecs() override { return codecs_; }
  const std::vector<RtpHeaderExtension>& audio_rtp_header_extensions() override { return rtp_header_extensions_; }

  // Applies every set option to the voice engine and keeps them.
  bool SetOptions(const AudioOptions& options);
  const AudioOptions& GetOptions() const { return options_; }
  void SetUseNewAcm(bool enable);

  // The voice engine codec for a negotiated one (payload type, name, rate
  // and channel rules of the codec lookup), with the negotiated payload type
  // and, for a multi-rate codec, a negotiated bitrate. False when none.
  bool FindWebRtcCodec(const AudioCodec& in, webrtc::CodecInst* out);

  VoeWrapper* voe() const { return voe_wrapper_; }
  // The engine that would play sound clips. Nothing asks for one, so it is
  // never initialised and never opens a sound card.
  VoeWrapper* voe_sc() const { return voe_wrapper_sc_.get(); }
  // A voice channel with the engine's configuration (the legacy audio
  // coding module); its number, or -1.
  int CreateMediaVoiceChannel();
  bool initialized() const { return initialized_; }
  // The media channel that owns a voice channel, or null. The media channels
  // register themselves for their life.
  WebRtcVoiceMediaChannel* FindChannel(int voeChannel);
  void RegisterChannel(WebRtcVoiceMediaChannel* channel);
  void UnregisterChannel(WebRtcVoiceMediaChannel* channel);

  // webrtc::VoiceEngineObserver (process thread).
  void CallbackOnError(int channel, int errCode) override;

 private:
  void ConstructCodecs();
  bool ApplyOptions(const AudioOptions& options);

  VoeWrapper* voe_wrapper_;  // owned
  std::unique_ptr<VoeWrapper> voe_wrapper_sc_;
  bool initialized_ = false;
  webrtc::Config voe_config_;
  bool use_new_acm_ = false;
  std::vector<AudioCodec> codecs_;
  std::vector<RtpHeaderExtension> rtp_header_extensions_;
  AudioOptions options_;
  webrtc::AgcConfig default_agc_config_;
  std::mutex channelsLock_;
  std::vector<WebRtcVoiceMediaChannel*> channels_;  // under channelsLock_
};

class WebRtcVoiceMediaChannel : public VoiceMediaChannel, public webrtc::Transport {
 public:
  // Creates its voice channel (valid() tells whether that worked).
  explicit WebRtcVoiceMediaChannel(WebRtcVoiceEngine* engine);
  // Stops sending and playout and deletes the voice channel.
  ~WebRtcVoiceMediaChannel() override;

  bool valid() const { return voe_channel_ != -1; }
  int GetChannelId() override { return voe_channel_; }

  void SetInterface(NetworkInterface* network) override;
  void OnPacketReceived(const uint8_t* data, size_t length) override;
  // No RTCP is evaluated.
  void OnRtcpReceived(const uint8_t*, size_t) override {}

  bool SetSendCodecs(const std::vector<AudioCodec>& codecs) override;
  bool SetRecvCodecs(const std::vector<AudioCodec>& codecs) override;
  bool SetSendSsrc(uint32_t ssrc) override;
  // Starting starts the voice channel's sending, which the network sender
  // learns at once.
  bool SetSend(bool send) override;
  bool SetPlayout(bool playout) override;

  // The send codec the last successful SetSendCodecs chose, or null.
  const webrtc::CodecInst* send_codec() const { return send_codec_.get(); }

  // webrtc::Transport (network sender's thread).
  int SendPacket(int channel, const void* data, size_t length) override;
  int SendRTCPPacket(int channel, const void* data, size_t length) override;

 private:
  bool SetSendCodecs(int channel, const std::vector<AudioCodec>& codecs);
  VoeWrapper* voe() const { return engine_->voe(); }

  WebRtcVoiceEngine* engine_;
  int voe_channel_;
  bool send_ = false;
  bool playout_ = false;
  std::unique_ptr<webrtc::CodecInst> send_codec_;
  std::mutex networkLock_;
  NetworkInterface* network_ = nullptr;  // under networkLock_
};

// Makes the peer-connection factory build this engine: program entry calls
// it once at start, before any factory exists.
void RegisterWebRtcVoiceEngine();

}  // namespace cricket
