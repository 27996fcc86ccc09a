#include "tests/audio_device/test_driver/test_driver.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>


namespace bm::test {
namespace {

std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, TestDriverConfig>& Configs() {
  static std::map<std::string, TestDriverConfig> configs;
  return configs;
}
std::map<std::string, TestDriver*>& Instances() {
  static std::map<std::string, TestDriver*> instances;
  return instances;
}

std::string Key(const unsigned char* id) {
  std::string key;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(hex, sizeof(hex), "%02x", id[i]);
    key += hex;
  }
  return key;
}

// The text form's hex digits in order, lower-cased: the same key as Key()
// gives for the 16 bytes the host converts it to.
std::string KeyOfText(const std::string& clsid) {
  std::string key;
  for (char c : clsid) {
    if (std::isxdigit(static_cast<unsigned char>(c))) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

size_t Width(long type) {
  switch (type) {
    case ASIOSTInt16LSB:
    case ASIOSTInt16MSB:
      return 2;
    case ASIOSTInt24LSB:
    case ASIOSTInt24MSB:
      return 3;
    case ASIOSTFloat64LSB:
    case ASIOSTFloat64MSB:
      return 8;
    default:
      return 4;
  }
}

void WriteSample(long type, uint8_t* out, double v) {
  switch (type) {
    case ASIOSTInt16LSB: {
      auto s = static_cast<int16_t>(std::lrint(v * 32767.0));
      std::memcpy(out, &s, 2);
      break;
    }
    case ASIOSTInt24LSB: {
      auto s = static_cast<int32_t>(std::lrint(v * 8388607.0));
      out[0] = static_cast<uint8_t>(s & 0xff);
      out[1] = static_cast<uint8_t>((s >> 8) & 0xff);
      out[2] = static_cast<uint8_t>((s >> 16) & 0xff);
      break;
    }
    case ASIOSTInt32LSB: {
      auto s = static_cast<int32_t>(std::llrint(v * 2147483647.0));
      std::memcpy(out, &s, 4);
      break;
    }
    case ASIOSTFloat32LSB: {
      auto f = static_cast<float>(v);
      std::memcpy(out, &f, 4);
      break;
    }
    case ASIOSTFloat64LSB:
      std::memcpy(out, &v, 8);
      break;
    default:
      // Formats the host does not read: a pattern that is plainly not
      // silence, so reading it as audio would show.
      std::memset(out, 0x7f, Width(type));
      break;
  }
}

}  // namespace

TestDriver::TestDriver(const TestDriverConfig& config) : config_(config), rate_(config.rate) {}

TestDriver::~TestDriver() { JoinTimer(); }

void TestDriver::Release() {
  JoinTimer();
  running_.store(false);
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (auto it = Instances().begin(); it != Instances().end(); ++it) {
      if (it->second == this) {
        Instances().erase(it);
        break;
      }
    }
  }
  delete this;
}

ASIOBool TestDriver::init(void*) {
  initialised_ = !config_.failInit;
  return initialised_ ? 1 : 0;
}

void TestDriver::getDriverName(char* name) {
  std::strncpy(name, config_.name.c_str(), 31);
  name[31] = '\0';
}

void TestDriver::getErrorMessage(char* string) {
  std::strncpy(string, config_.failInit ? config_.initError.c_str() : "", 123);
  string[123] = '\0';
}

ASIOError TestDriver::getChannels(long* in, long* out) {
  if (config_.getChannelsError) return config_.getChannelsError;
  *in = static_cast<long>(config_.inputNames.size());
  *out = static_cast<long>(config_.outputNames.size());
  return ASE_OK;
}

ASIOError TestDriver::getLatencies(long* in, long* out) {
  if (config_.getLatenciesError) return config_.getLatenciesError;
  *in = *out = bufferSize_;
  return ASE_OK;
}

ASIOError TestDriver::getBufferSize(long* minSize, long* maxSize, long* preferred, long* granularity) {
  if (config_.getBufferSizeError) return config_.getBufferSizeError;
  *minSize = config_.minSize;
  *maxSize = config_.maxSize;
  *preferred = config_.preferredSize;
  *granularity = config_.granularity;
  return ASE_OK;
}

ASIOError TestDriver::canSampleRate(ASIOSampleRate rate) {
  for (double r : config_.rates) {
    if (r == rate) return ASE_OK;
  }
  return ASE_NoClock;
}

ASIOError TestDriver::getSampleRate(ASIOSampleRate* rate) {
  if (config_.getSampleRateError) return config_.getSampleRateError;
  *rate = rate_;
  return ASE_OK;
}

ASIOError TestDriver::setSampleRate(ASIOSampleRate rate) {
  if (canSampleRate(rate) != ASE_OK) return ASE_NoClock;
  rate_ = rate;
  return ASE_OK;
}

ASIOError TestDriver::getChannelInfo(ASIOChannelInfo* info) {
  if (config_.getChannelInfoError) return config_.getChannelInfoError;
  const auto& names = info->isInput ? config_.inputNames : config_.outputNames;
  if (info->channel < 0 || info->channel >= static_cast<long>(names.size())) return ASE_InvalidParameter;
  info->type = config_.sampleType;
  info->channelGroup = 0;
  info->isActive = 1;
  std::strncpy(info->name, names[info->channel].c_str(), 31);
  info->name[31] = '\0';
  return ASE_OK;
}

ASIOError TestDriver::createBuffers(ASIOBufferInfo* infos, long numChannels, long bufferSize,
                                    ASIOCallbacks* callbacks) {
  if (config_.createBuffersError) return config_.createBuffersError;
  if (running_.load() || bufferSize <= 0 || bufferSize > config_.maxSize) return ASE_InvalidMode;
  channels_.clear();
  recorded_.clear();
  const size_t width = Width(config_.sampleType);
  for (long i = 0; i < numChannels; ++i) {
    Channel c{infos[i].isInput != 0, infos[i].channelNum, {}};
    c.halves[0].assign(width * bufferSize, 0);
    c.halves[1].assign(width * bufferSize, 0);
    channels_.push_back(std::move(c));
  }
  for (long i = 0; i < numChannels; ++i) {
    infos[i].buffers[0] = channels_[i].halves[0].data();
    infos[i].buffers[1] = channels_[i].halves[1].data();
    if (!channels_[i].isInput) recorded_.emplace_back(width * config_.recordFrames, 0);
  }
  recordedFrames_.store(0);
  bufferSize_ = bufferSize;
  callbacks_ = *callbacks;
  return ASE_OK;
}

ASIOError TestDriver::disposeBuffers() {
  JoinTimer();
  running_.store(false);
  channels_.clear();
  bufferSize_ = 0;
  return ASE_OK;
}

ASIOError TestDriver::controlPanel() {
  controlPanelCalls_.fetch_add(1);
  return ASE_OK;
}

ASIOError TestDriver::outputReady() {
  if (!config_.outputReady) return ASE_NotPresent;
  if (running_.load()) outputReadyCalls_.fetch_add(1);
  return ASE_OK;
}

ASIOError TestDriver::start() {
  if (config_.startError) return config_.startError;
  if (bufferSize_ <= 0) return ASE_InvalidMode;
  if (running_.exchange(true)) return ASE_OK;
  if (config_.timer) {
    stopTimer_.store(false);
    timer_ = new std::thread([this] { TimerLoop(); });
  }
  return ASE_OK;
}

ASIOError TestDriver::stop() {
  if (config_.stopThrows) throw std::runtime_error("test driver: stop failed");
  if (config_.stopError) return config_.stopError;
  JoinTimer();
  running_.store(false);
  return ASE_OK;
}

void TestDriver::JoinTimer() {
  if (!timer_) return;
  stopTimer_.store(true);
  timer_->join();
  delete timer_;
  timer_ = nullptr;
}

void TestDriver::TimerLoop() {
  using clock = std::chrono::steady_clock;
  auto period = std::chrono::duration<double>(static_cast<double>(bufferSize_) / rate_ / config_.speed);
  auto next = clock::now();
  while (!stopTimer_.load()) {
    Tick();
    next += std::chrono::duration_cast<clock::duration>(period);
    std::this_thread::sleep_until(next);
  }
}

void TestDriver::Tick() {
  if (bufferSize_ <= 0) return;
  const size_t width = Width(config_.sampleType);
  for (auto& c : channels_) {
    if (!c.isInput) continue;
    double freq = config_.toneHz * static_cast<double>(c.number + 1);
    for (long i = 0; i < bufferSize_; ++i) {
      double t = static_cast<double>(inputFrame_ + i) / rate_;
      WriteSample(config_.sampleType, c.halves[index_].data() + width * i,
                  config_.toneAmplitude * std::sin(2 * M_PI * freq * t));
    }
  }
  inputFrame_ += static_cast<uint64_t>(bufferSize_);
  if (callbacks_.bufferSwitchTimeInfo) {
    ASIOTime time{};
    callbacks_.bufferSwitchTimeInfo(&time, index_, 1);
  } else if (callbacks_.bufferSwitch) {
    callbacks_.bufferSwitch(index_, 1);
  }
  size_t done = recordedFrames_.load();
  size_t n = std::min<size_t>(static_cast<size_t>(bufferSize_), config_.recordFrames - done);
  size_t out = 0;
  for (auto& c : channels_) {
    if (c.isInput) continue;
    std::memcpy(recorded_[out].data() + width * done, c.halves[index_].data(), width * n);
    ++out;
  }
  recordedFrames_.store(done + n);
  index_ ^= 1;
  buffersDone_.fetch_add(1);
}

std::vector<uint8_t> TestDriver::LastOutputHalf(size_t c) const {
  size_t out = 0;
  for (const auto& ch : channels_) {
    if (ch.isInput) continue;
    if (out++ == c) return ch.halves[index_ ^ 1];
  }
  return {};
}

void TestDriver::ScribbleOutputs() {
  for (auto& c : channels_) {
    if (c.isInput) continue;
    std::memset(c.halves[0].data(), 0x5a, c.halves[0].size());
    std::memset(c.halves[1].data(), 0x5a, c.halves[1].size());
  }
}

long TestDriver::SendMessage(long selector, long value) {
  return callbacks_.asioMessage ? callbacks_.asioMessage(selector, value, nullptr, nullptr) : 0;
}

void TestDriverConfigure(const std::string& clsid, const TestDriverConfig& config) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Configs()[KeyOfText(clsid)] = config;
}

void TestDriverClearConfigs() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Configs().clear();
}

TestDriver* TestDriverInstance(const std::string& clsid) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Instances().find(KeyOfText(clsid));
  return it == Instances().end() ? nullptr : it->second;
}

}  // namespace bm::test

extern "C" __attribute__((visibility("default"))) IASIO* BmCreateSoundDriver(const unsigned char* classId) {
  using namespace bm::test;
  std::string key = Key(classId);
  std::lock_guard<std::mutex> lock(RegistryMutex());
  TestDriverConfig config;
  auto it = Configs().find(key);
  if (it != Configs().end()) config = it->second;
  if (config.failCreate) return nullptr;
  auto* driver = new TestDriver(config);
  Instances()[key] = driver;
  return driver;
}
