#pragma once
// A voice engine for tests: its own data folder, a driver registry of the
// test's own (the tests' sound driver, driven by hand, or none) and the
// interfaces the tests use.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_engine/mixer.h"
#include "audio_engine/voe_base.h"
#include "audio_engine/voe_codec.h"
#include "audio_engine/voe_config.h"
#include "audio_engine/voe_errors.h"
#include "audio_engine/voe_file.h"
#include "audio_engine/voe_hardware.h"
#include "audio_engine/voe_network.h"
#include "audio_engine/voe_volume_control.h"
#include "audio_engine/voice_engine.h"
#include "tests/audio_device/audio_test_helpers.h"

namespace quvo::audio::test {

// Keeps the observer's events as text, in order.
class ChannelEvents : public webrtc::ChannelObserver {
 public:
  void OnChannelInitialized(int id) override { Add("initialized " + std::to_string(id)); }
  void OnChannelDeleted(int id) override { Add("deleted " + std::to_string(id)); }
  void OnChannelStartSend(int id) override { Add("start send " + std::to_string(id)); }
  // The events since the last call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(events_);
  }

 private:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The engine's Opus send codec under a payload type.
inline webrtc::CodecInst OpusSendCodec(int pltype = 111) {
  return webrtc::MakeCodecInst(pltype, "opus", 48000, 480, 2, 64000);
}

// An engine with a data folder of its own; drivers: the registry's entries
// (none: the PulseAudio layer).
class TestEngine {
 public:
  explicit TestEngine(const std::vector<bm::test::TestDriverConfig>& drivers = {ManualDriver()})
      : registry_(bm::test::TestDrivers(drivers)),
        engine_(webrtc::VoiceEngine::Create()),
        base_(webrtc::VoEBase::GetInterface(engine_)),
        codec_(webrtc::VoECodec::GetInterface(engine_)),
        network_(webrtc::VoENetwork::GetInterface(engine_)),
        hw_(webrtc::VoEHardware::GetInterface(engine_)),
        volume_(webrtc::VoEVolumeControl::GetInterface(engine_)),
        file_(webrtc::VoEFile::GetInterface(engine_)) {}
  ~TestEngine() {
    file_->Release();
    volume_->Release();
    hw_->Release();
    network_->Release();
    codec_->Release();
    base_->Release();
    webrtc::VoiceEngine::Delete(engine_);
  }
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  // The tests' sound driver without its timer: nothing runs unless a test
  // ticks it.
  static bm::test::TestDriverConfig ManualDriver() {
    bm::test::TestDriverConfig config;
    config.timer = false;
    return config;
  }

  webrtc::VoEBase* base() const { return base_; }
  webrtc::VoECodec* codec() const { return codec_; }
  webrtc::VoENetwork* network() const { return network_; }
  webrtc::VoEHardware* hw() const { return hw_; }
  webrtc::VoEVolumeControl* volume() const { return volume_; }
  webrtc::VoEFile* file() const { return file_; }
  mixer::Mixer* mixer() const { return base_->GetMixer(); }
  const bm::test::ScopedXdgHome& home() const { return home_; }

 private:
  bm::test::ScopedXdgHome home_;
  bm::test::ScopedDriverRegistry registry_;
  webrtc::VoiceEngine* engine_;
  webrtc::VoEBase* base_;
  webrtc::VoECodec* codec_;
  webrtc::VoENetwork* network_;
  webrtc::VoEHardware* hw_;
  webrtc::VoEVolumeControl* volume_;
  webrtc::VoEFile* file_;
};

}  // namespace quvo::audio::test
