#pragma once
// Shared pieces of the audio device tests: a driver registry file of the
// test's own, an engine side that records what it gets and plays a tone,
// an observer that keeps the order of its events (and one that also starts
// the device and watches the thread it is told on), and signal checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio_device/audio_device_defines.h"
#include "audio_device/audio_device_generic.h"
#include "audio_device/audio_device_generic_observer.h"
#include "audio_device/driver_registry.h"
#include "kit/thread.h"
#include "tests/audio_device/test_driver/test_driver.h"
#include "tests/support/test_support.h"

namespace bm::test {

inline std::string TestClassId(int n) {
  char text[64];
  std::snprintf(text, sizeof(text), "{00000000-0000-0000-0000-%012d}", n);
  return text;
}

// Writes a registry file and points the loader at it for the test's life.
class ScopedDriverRegistry {
 public:
  struct Entry {
    std::string key;
    std::string description;  // empty: no description value
    std::string clsid;        // empty: no clsid value
    std::string path;
  };
  explicit ScopedDriverRegistry(const std::vector<Entry>& entries)
      : file_(dir_.path() + "/drivers.ini"), env_(quvo::audio_device::kDriverRegistryEnv, file_) {
    std::string text = "# test registry\n";
    for (const auto& e : entries) {
      text += "[" + e.key + "]\n";
      if (!e.description.empty()) text += "description=" + e.description + "\n";
      if (!e.clsid.empty()) text += "clsid=" + e.clsid + "\n";
      text += "path=" + e.path + "\n";
    }
    WriteFile(file_, text);
  }
  const std::string& file() const { return file_; }

 private:
  TempDir dir_;
  std::string file_;
  ScopedEnv env_;
};

// Test drivers numbered 1..n with the given configurations.
inline std::vector<ScopedDriverRegistry::Entry> TestDrivers(const std::vector<TestDriverConfig>& configs) {
  TestDriverClearConfigs();
  std::vector<ScopedDriverRegistry::Entry> entries;
  for (size_t i = 0; i < configs.size(); ++i) {
    std::string clsid = TestClassId(static_cast<int>(i + 1));
    TestDriverConfigure(clsid, configs[i]);
    entries.push_back({"Test" + std::to_string(i + 1), configs[i].name, clsid, BM_TEST_DRIVER_PATH});
  }
  return entries;
}

// Output channel 0 (left, 16-bit) of the frames [from, to) a test driver
// played, as stereo frames with both sides the same (for the tone helpers).
inline std::vector<int16_t> PlayedLeftAsStereo(const TestDriver& driver, size_t from, size_t to) {
  to = std::min(to, driver.recordedFrames());
  std::vector<int16_t> out;
  const std::vector<uint8_t>& bytes = driver.recordedOutput(0);
  for (size_t i = from; i < to; ++i) {
    int16_t s;
    std::memcpy(&s, bytes.data() + 2 * i, 2);
    out.push_back(s);
    out.push_back(s);
  }
  return out;
}

// The engine side: keeps up to `capacity` captured stereo frames, plays a
// sine of playHz (left) and 2 * playHz (right) at playAmplitude, phase
// continuous across blocks. Runs on the callback thread; no allocation there.
class RecordingTransport : public webrtc::AudioTransport {
 public:
  explicit RecordingTransport(size_t capacity = 48000 * 4) : captured_(2 * capacity) {}

  int32_t RecordedDataIsAvailable(const void* samples, uint32_t nSamples, uint8_t bytesPerFrame, uint8_t channels,
                                  uint32_t rate, uint32_t, int32_t, uint32_t, bool, uint32_t& newMicLevel) override {
    newMicLevel = 0;
    if (channels != 2 || bytesPerFrame != 4 || rate != 48000) badFormat_.store(true);
    size_t have = frames_.load();
    size_t n = std::min<size_t>(nSamples, captured_.size() / 2 - have);
    std::memcpy(captured_.data() + 2 * have, samples, 4 * n);
    frames_.store(have + n);
    blocks_.fetch_add(1);
    if (nSamples != 480) otherBlockSizes_.fetch_add(1);
    return 0;
  }

  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t, uint8_t channels, uint32_t rate, void* out,
                           uint32_t& nSamplesOut) override {
    auto* s = static_cast<int16_t*>(out);
    uint32_t produce = shortBy_ >= nSamples ? 0 : nSamples - shortBy_;
    for (uint32_t i = 0; i < produce; ++i, ++playFrame_) {
      double t = static_cast<double>(playFrame_) / rate;
      s[2 * i] = static_cast<int16_t>(std::lrint(playAmplitude * std::sin(2 * M_PI * playHz * t)));
      s[2 * i + 1] = static_cast<int16_t>(std::lrint(playAmplitude * std::sin(2 * M_PI * 2 * playHz * t)));
    }
    // Stale data where nothing was produced: the device must not play it.
    for (uint32_t i = produce; i < nSamples; ++i) s[2 * i] = s[2 * i + 1] = 12345;
    nSamplesOut = produce;
    playRequests_.fetch_add(1);
    playFramesAsked_.fetch_add(nSamples);
    return 0;
  }

  size_t frames() const { return frames_.load(); }
  long blocks() const { return blocks_.load(); }
  long otherBlockSizes() const { return otherBlockSizes_.load(); }
  bool badFormat() const { return badFormat_.load(); }
  long playRequests() const { return playRequests_.load(); }
  uint64_t playFramesAsked() const { return playFramesAsked_.load(); }
  // Channel c (0 left, 1 right) of the captured frames [from, to).
  std::vector<double> Channel(int c, size_t from, size_t to) const {
    std::vector<double> out;
    for (size_t i = from; i < to && i < frames(); ++i) out.push_back(captured_[2 * i + c]);
    return out;
  }

  double playHz = 1000;
  double playAmplitude = 16000;
  uint32_t shortBy_ = 0;  // frames fewer than asked, per request

 private:
  std::vector<int16_t> captured_;
  std::atomic<size_t> frames_{0};
  std::atomic<long> blocks_{0};
  std::atomic<long> otherBlockSizes_{0};
  std::atomic<bool> badFormat_{false};
  std::atomic<long> playRequests_{0};
  std::atomic<uint64_t> playFramesAsked_{0};
  uint64_t playFrame_ = 0;
};

// Keeps the observer's events in order, as text.
class EventLog : public webrtc::AudioDeviceGenericObserver {
 public:
  void OnAudioDeviceInitialized() override { Add("initialized"); }
  void OnAudioDeviceInitializeFailed(int index) override { Add("failed " + std::to_string(index)); }
  void OnSelectedChannelsNotConnected() override { Add("selected not connected"); }
  void OnNoChannelsConnected(int count) override { Add("not connected " + std::to_string(count)); }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 protected:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Starts playout and recording from inside the notification that both are
// initialised, as the session controller does, and notes whether any report
// came on another thread than the device's owner.
class OwnerThreadObserver : public EventLog {
 public:
  OwnerThreadObserver(webrtc::AudioDeviceGeneric& device, talk_base::Thread& owner) : device_(device), owner_(owner) {}
  void OnAudioDeviceInitialized() override {
    EventLog::OnAudioDeviceInitialized();
    if (!owner_.IsCurrent()) elsewhere_.store(true);
    device_.StartPlayout();
    device_.StartRecording();
  }
  void OnAudioDeviceInitializeFailed(int index) override {
    EventLog::OnAudioDeviceInitializeFailed(index);
    if (!owner_.IsCurrent()) elsewhere_.store(true);
  }
  bool elsewhere() const { return elsewhere_.load(); }

 private:
  webrtc::AudioDeviceGeneric& device_;
  talk_base::Thread& owner_;
  std::atomic<bool> elsewhere_{false};
};

// Largest residual of the sine recurrence x[n+1] + x[n-1] = 2 cos(w) x[n],
// relative to amplitude * w: about 0 for a continuous sine, about 1 where a
// frame was dropped, repeated or replaced by silence.
inline double WorstDiscontinuity(const std::vector<double>& x, double hz, double rate, double amplitude) {
  double w = 2 * M_PI * hz / rate;
  double worst = 0;
  for (size_t n = 1; n + 1 < x.size(); ++n) {
    double r = std::fabs(x[n + 1] + x[n - 1] - 2 * std::cos(w) * x[n]);
    worst = std::max(worst, r / (amplitude * w));
  }
  return worst;
}

inline double Rms(const std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v * v;
  return x.empty() ? 0 : std::sqrt(sum / x.size());
}

// Frequency from the rising zero crossings.
inline double EstimateHz(const std::vector<double>& x, double rate) {
  long first = -1, last = -1, count = 0;
  for (size_t n = 1; n < x.size(); ++n) {
    if (x[n - 1] < 0 && x[n] >= 0) {
      if (first < 0) first = static_cast<long>(n);
      last = static_cast<long>(n);
      ++count;
    }
  }
  if (count < 2) return 0;
  return (count - 1) * rate / static_cast<double>(last - first);
}

}  // namespace bm::test
