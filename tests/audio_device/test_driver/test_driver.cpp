/*
 * A fake ASIO driver that the host loads through BmCreateSoundDriver. Its behaviour comes from a
 * TestDriverConfig keyed by class id, set in-process with TestDriverConfigure or read from an
 * INI-like file named by the kTestDriverConfigEnv environment variable. Each created driver is
 * registered so a test can reach it with TestDriverInstance. After createBuffers and start, a
 * timer thread paced at bufferSize/rate/speed, or explicit Tick calls, run RunBuffer. RunBuffer
 * fills the input halves with sine tones, calls the host's buffer-switch callback, and then copies
 * the output halves into in-memory recordings and optional playout and timing files. Release
 * unregisters the driver and deletes it, and one mutex guards both registry maps.
 */
#include "tests/audio_device/test_driver/test_driver.h"

#include <pthread.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <type_traits>


namespace bm::test {
namespace {

// Function-local statics build the registry on first use whichever caller comes first; this one
// mutex guards both Configs() and Instances().
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
// Configurations set by tests, keyed by the class id's 32 lower-case hex digits.
std::map<std::string, TestDriverConfig>& Configs() {
  static std::map<std::string, TestDriverConfig> configs;
  return configs;
}
// Live drivers under the same key; creating a second driver for one key overwrites the entry, so
// only the latest is found.
std::map<std::string, TestDriver*>& Instances() {
  static std::map<std::string, TestDriver*> instances;
  return instances;
}

// Formats the 16 bytes at id, in order, as 32 lower-case hex digits; id must point at 16 readable
// bytes.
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
  // Braces and dashes are skipped, but any character that is a hex digit is kept, so only text
  // made of the id's digits and separators gives a matching key.
  for (char c : clsid) {
    if (std::isxdigit(static_cast<unsigned char>(c))) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

// Bytes per sample; the 32-bit types and any unknown type count as 4.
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

// Encodes v as one little-endian sample. Integer formats are scaled by their largest positive
// value and rounded, so 0.5 in 16 bits is lrint(16383.5), which rounds to even and gives 16384.
void WriteSample(long type, uint8_t* out, double v) {
  switch (type) {
    case ASIOSTInt16LSB: {
      auto s = static_cast<int16_t>(std::lrint(v * 32767.0));
      std::memcpy(out, &s, 2);
      break;
    }
    case ASIOSTInt24LSB: {
      // The three low bytes are written low first; negative values keep their two's-complement
      // bytes, so -1 gives ff ff ff.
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

// One sample of the driver's format as 16 bits (0 for formats the host
// does not write).
int16_t ReadSample16(long type, const uint8_t* in) {
  // clip limits the scaled value to the 16-bit range before rounding, so 2.0 gives 32767 rather
  // than wrapping.
  auto clip = [](double v) { return static_cast<int16_t>(std::lrint(std::max(-32768.0, std::min(32767.0, v)))); };
  switch (type) {
    case ASIOSTInt16LSB: {
      int16_t s;
      std::memcpy(&s, in, 2);
      return s;
    }
    case ASIOSTInt24LSB: {
      // The three bytes go into the top of a 32-bit word so the sample's sign lands in bit 31, and
      // shifting right by 16 keeps the two high bytes: 00 34 12 gives 0x12340000, then 0x1234.
      int32_t s = static_cast<int32_t>(static_cast<uint32_t>(in[0]) << 8 | static_cast<uint32_t>(in[1]) << 16 |
                                       static_cast<uint32_t>(in[2]) << 24);
      return static_cast<int16_t>(s >> 16);
    }
    case ASIOSTInt32LSB: {
      int32_t s;
      std::memcpy(&s, in, 4);
      return static_cast<int16_t>(s >> 16);
    }
    case ASIOSTFloat32LSB: {
      float f;
      std::memcpy(&f, in, 4);
      return clip(f * 32767.0);
    }
    case ASIOSTFloat64LSB: {
      double d;
      std::memcpy(&d, in, 8);
      return clip(d * 32767.0);
    }
    default:
      return 0;
  }
}

// Strips spaces, tabs and carriage returns from both ends; text that is all blank gives an empty
// string.
std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t\r");
  return text.substr(b, e - b + 1);
}

bool ParseNumber(const std::string& text, double* out) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Rejects empty text, anything left after the number (e.g. "48000x"), and the infinities or NaN
  // that strtod accepts.
  if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Applies one key of a section; false for an unknown key or a bad value.
bool ApplyKey(TestDriverConfig& c, const std::string& key, const std::string& value, bool& namesIn,
              bool& namesOut) {
  double v = 0;
  // number parses value and static_casts it to the field's own type, so burst_period=2.5 stores 2.
  auto number = [&](auto* field) {
    if (!ParseNumber(value, &v)) return false;
    *field = static_cast<std::remove_pointer_t<decltype(field)>>(v);
    return true;
  };
  if (key == "name") {
    c.name = value;
  } else if (key == "rates") {
    // A rates line replaces the whole list, and an empty value leaves no rates. A bad word fails
    // the key, but the words before it stay added.
    c.rates.clear();
    std::istringstream in(value);
    std::string word;
    while (in >> word) {
      if (!ParseNumber(word, &v)) return false;
      c.rates.push_back(v);
    }
  } else if (key == "input_tone_hz") {
    c.inputToneHz.clear();
    std::istringstream in(value);
    std::string word;
    while (in >> word) {
      if (!ParseNumber(word, &v)) return false;
      c.inputToneHz.push_back(v);
    }
  } else if (key == "rate") {
    return number(&c.rate);
  } else if (key == "buffer_size") {
    return number(&c.preferredSize);
  } else if (key == "min_size") {
    return number(&c.minSize);
  } else if (key == "max_size") {
    return number(&c.maxSize);
  } else if (key == "granularity") {
    return number(&c.granularity);
  } else if (key == "sample_type") {
    return number(&c.sampleType);
  } else if (key == "input") {
    // The first input= line of a section discards the default names and later lines append, so
    // several input lines list the channels in order.
    if (!namesIn) c.inputNames.clear();
    namesIn = true;
    c.inputNames.push_back(value);
  } else if (key == "output") {
    if (!namesOut) c.outputNames.clear();
    namesOut = true;
    c.outputNames.push_back(value);
  } else if (key == "tone_hz") {
    return number(&c.toneHz);
  } else if (key == "tone_amplitude") {
    return number(&c.toneAmplitude);
  } else if (key == "speed") {
    // speed must be positive because the timer period divides by it; the value is parsed once for
    // the check and again to store it.
    return ParseNumber(value, &v) && v > 0 && number(&c.speed);
  } else if (key == "record_frames") {
    return number(&c.recordFrames);
  } else if (key == "burst_period") {
    return number(&c.burstPeriod);
  } else if (key == "burst_length") {
    return number(&c.burstLength);
  } else if (key == "playout_file") {
    c.playoutFile = value;
  } else if (key == "timing_file") {
    c.timingFile = value;
  } else if (key == "fail_create") {
    return number(&c.failCreate);
  } else if (key == "fail_init") {
    return number(&c.failInit);
  } else {
    return false;
  }
  return true;
}

// The configuration from the file named by the environment, if it has one
// for key.
bool ConfigFromEnvironment(const std::string& key, TestDriverConfig* config) {
  // If the variable is unset or empty, the file cannot be read or it has no section for key, the
  // caller keeps the default configuration.
  const char* path = std::getenv(kTestDriverConfigEnv);
  if (!path || !*path) return false;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "test driver: cannot read %s\n", path);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> errors;
  // Parse errors are printed, but the valid sections are still used.
  auto configs = ParseTestDriverConfigs(text.str(), &errors);
  for (const auto& e : errors) std::fprintf(stderr, "test driver: %s: %s\n", path, e.c_str());
  auto it = configs.find(key);
  if (it == configs.end()) return false;
  *config = it->second;
  return true;
}

}  // namespace

// Writes configurations in the text form that ParseTestDriverConfigs reads, one section per entry.
// Precision 17 lets doubles such as rates and amplitude parse back to the same values. Optional
// keys appear only when they are set. Fields without a key, such as initError, the injected error
// codes, timer, outputReady and stopThrows, are not written.
std::string FormatTestDriverConfigs(const std::vector<std::pair<std::string, TestDriverConfig>>& configs) {
  std::ostringstream out;
  out.precision(17);
  for (const auto& [clsid, c] : configs) {
    out << "[" << clsid << "]\n";
    out << "name=" << c.name << "\n";
    out << "rates=";
    for (size_t i = 0; i < c.rates.size(); ++i) out << (i ? " " : "") << c.rates[i];
    out << "\nrate=" << c.rate << "\n";
    out << "buffer_size=" << c.preferredSize << "\nmin_size=" << c.minSize << "\nmax_size=" << c.maxSize
        << "\ngranularity=" << c.granularity << "\n";
    out << "sample_type=" << c.sampleType << "\n";
    // One line per name, so the parser's append rule rebuilds the list in order.
    for (const auto& n : c.inputNames) out << "input=" << n << "\n";
    for (const auto& n : c.outputNames) out << "output=" << n << "\n";
    if (!c.inputToneHz.empty()) {
      out << "input_tone_hz=";
      for (size_t i = 0; i < c.inputToneHz.size(); ++i) out << (i ? " " : "") << c.inputToneHz[i];
      out << "\n";
    }
    out << "tone_hz=" << c.toneHz << "\ntone_amplitude=" << c.toneAmplitude << "\nspeed=" << c.speed << "\n";
    out << "record_frames=" << c.recordFrames << "\n";
    // burst_length is written only with a positive period, since RunBuffer plays the tone
    // throughout when the period is 0.
    if (c.burstPeriod > 0) out << "burst_period=" << c.burstPeriod << "\nburst_length=" << c.burstLength << "\n";
    if (!c.playoutFile.empty()) out << "playout_file=" << c.playoutFile << "\n";
    if (!c.timingFile.empty()) out << "timing_file=" << c.timingFile << "\n";
    out << "fail_create=" << (c.failCreate ? 1 : 0) << "\nfail_init=" << (c.failInit ? 1 : 0) << "\n";
  }
  return out.str();
}

// Reads sections headed by a bracketed class id in any text form whose hex digits number 32, and
// applies their key=value lines; blank lines and # comments are skipped. Each error is added as
// "line N: ..." and parsing goes on. A repeated header reopens the same entry, so its keys update
// the earlier values, and its first input or output line replaces the earlier names.
std::map<std::string, TestDriverConfig> ParseTestDriverConfigs(const std::string& text,
                                                                std::vector<std::string>* errors) {
  std::map<std::string, TestDriverConfig> configs;
  TestDriverConfig* current = nullptr;
  bool namesIn = false, namesOut = false;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  auto error = [&](const std::string& what) {
    if (errors) errors->push_back("line " + std::to_string(number) + ": " + what);
  };
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string key = KeyOfText(line.substr(1, line.size() - 2));
      if (key.size() != 32) {
        // A bad header clears current, so the keys that follow are reported as ignored rather than
        // applied to the previous section.
        error("not a class id: " + line);
        current = nullptr;
        continue;
      }
      // A new section starts from TestDriverConfig's defaults, not from earlier sections.
      current = &configs[key];
      namesIn = namesOut = false;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || !current) {
      error("ignored: " + line);
      continue;
    }
    std::string key = Trim(line.substr(0, eq));
    if (!ApplyKey(*current, key, Trim(line.substr(eq + 1)), namesIn, namesOut)) error("bad value or key: " + line);
  }
  return configs;
}

// Counts whole interleaved frames of 16-bit samples over outputs channels, dropping a partial
// frame at the end: 1001 bytes with 2 outputs is 250 frames. A missing file gives 0.
size_t PlayoutFileFrames(const std::string& path, size_t outputs) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in || outputs == 0) return 0;
  return static_cast<size_t>(in.tellg()) / (2 * outputs);
}

// Returns only the first two channels of each frame from fromFrame on, as left, right pairs. With
// 4 outputs a frame [a b c d] yields a b. Fewer than two outputs, or a start at or past the end,
// gives an empty vector.
std::vector<int16_t> ReadPlayoutFile(const std::string& path, size_t outputs, size_t fromFrame) {
  std::vector<int16_t> stereo;
  if (outputs < 2) return stereo;
  const size_t frames = PlayoutFileFrames(path, outputs);
  if (fromFrame >= frames) return stereo;
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(fromFrame * 2 * outputs));
  std::vector<int16_t> all((frames - fromFrame) * outputs);
  in.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(all.size() * 2));
  // The bytes actually read decide the frame count, so a file that shrank after its size was taken
  // still gives whole frames.
  const size_t got = static_cast<size_t>(in.gcount()) / (2 * outputs);
  stereo.resize(got * 2);
  for (size_t i = 0; i < got; ++i) {
    stereo[2 * i] = all[i * outputs];
    stereo[2 * i + 1] = all[i * outputs + 1];
  }
  return stereo;
}

// Reads back the raw TestDriverTiming records that AppendTiming wrote; a partial record at the end
// is dropped.
std::vector<TestDriverTiming> ReadTimingFile(const std::string& path) {
  std::vector<TestDriverTiming> records;
  std::ifstream in(path, std::ios::binary);
  TestDriverTiming r;
  while (in.read(reinterpret_cast<char*>(&r), sizeof(r))) records.push_back(r);
  return records;
}

// rate_ starts from the configured rate, and setSampleRate may change it later.
TestDriver::TestDriver(const TestDriverConfig& config) : config_(config), rate_(config.rate) {}

TestDriver::~TestDriver() {
  JoinTimer();
  if (playout_) std::fclose(playout_);
  if (timing_) std::fclose(timing_);
}

// Joins the timer first so RunBuffer cannot run on a driver being deleted. The registry entry is
// found by pointer because a later driver may own the key by now, and then the object deletes
// itself, so callers must not use the pointer afterwards.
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

// Succeeds unless failInit is set, and keeps the result in initialised_.
ASIOBool TestDriver::init(void*) {
  initialised_ = !config_.failInit;
  return initialised_ ? 1 : 0;
}

// Copies at most 31 characters and terminates them, so name must hold 32 bytes.
void TestDriver::getDriverName(char* name) {
  std::strncpy(name, config_.name.c_str(), 31);
  name[31] = '\0';
}

void TestDriver::getErrorMessage(char* string) {
  // initError is returned only when init is set to fail; string must hold 124 bytes.
  std::strncpy(string, config_.failInit ? config_.initError.c_str() : "", 123);
  string[123] = '\0';
}

ASIOError TestDriver::getChannels(long* in, long* out) {
  // Each getter returns its injected error code, when non-zero, before writing any out-parameter.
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
    // Needs an exact match with a listed rate, so 44100.5 does not match 44100.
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
  // Only listed rates are accepted. The timer reads rate_ once when it starts, so a change affects
  // pacing only from the next start.
  if (canSampleRate(rate) != ASE_OK) return ASE_NoClock;
  rate_ = rate;
  return ASE_OK;
}

ASIOError TestDriver::getChannelInfo(ASIOChannelInfo* info) {
  if (config_.getChannelInfoError) return config_.getChannelInfoError;
  const auto& names = info->isInput ? config_.inputNames : config_.outputNames;
  // The channel is checked against the names for the requested direction, so its index always fits
  // the counts from getChannels.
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
  // Rejects a new set of buffers while running and any size above maxSize; sizes below minSize are
  // not checked.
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
  // Addresses are taken in a second loop because push_back may reallocate channels_. Moving a
  // Channel moves its vectors, and their data pointers stay the same.
  for (long i = 0; i < numChannels; ++i) {
    infos[i].buffers[0] = channels_[i].halves[0].data();
    infos[i].buffers[1] = channels_[i].halves[1].data();
    // One recording per output channel in the host's order, each sized for recordFrames frames.
    if (!channels_[i].isInput) recorded_.emplace_back(width * config_.recordFrames, 0);
  }
  // Recording starts again from frame 0 on each createBuffers.
  recordedFrames_.store(0);
  if (!config_.playoutFile.empty() && !playout_) {
    // Files are opened for append and stay open until disposeBuffers, so several runs add to the
    // same file.
    playout_ = std::fopen(config_.playoutFile.c_str(), "ab");
    if (!playout_) std::fprintf(stderr, "test driver: cannot open %s\n", config_.playoutFile.c_str());
  }
  if (!config_.timingFile.empty() && !timing_) {
    timing_ = std::fopen(config_.timingFile.c_str(), "ab");
    if (!timing_) std::fprintf(stderr, "test driver: cannot open %s\n", config_.timingFile.c_str());
  }
  // One block of interleaved 16-bit samples for all configured outputs, not only the ones the host
  // created.
  playoutBlock_.assign(static_cast<size_t>(bufferSize) * config_.outputNames.size(), 0);
  bufferSize_ = bufferSize;
  // The callbacks are copied, so the host's struct need not outlive this call.
  callbacks_ = *callbacks;
  return ASE_OK;
}

ASIOError TestDriver::disposeBuffers() {
  // The timer is joined before channels_ is cleared so that RunBuffer never touches freed halves.
  JoinTimer();
  running_.store(false);
  channels_.clear();
  bufferSize_ = 0;
  if (playout_) {
    std::fclose(playout_);
    playout_ = nullptr;
  }
  if (timing_) {
    std::fclose(timing_);
    timing_ = nullptr;
  }
  return ASE_OK;
}

ASIOError TestDriver::controlPanel() {
  controlPanelCalls_.fetch_add(1);
  return ASE_OK;
}

ASIOError TestDriver::outputReady() {
  // With outputReady off, the host is told the call is not there; calls are counted only while
  // running.
  if (!config_.outputReady) return ASE_NotPresent;
  if (running_.load()) outputReadyCalls_.fetch_add(1);
  return ASE_OK;
}

ASIOError TestDriver::start() {
  if (config_.startError) return config_.startError;
  if (bufferSize_ <= 0) return ASE_InvalidMode;
  // A second start while running succeeds without starting a second timer.
  if (running_.exchange(true)) return ASE_OK;
  // Without a timer, buffers advance only when a test calls Tick.
  if (config_.timer) {
    stopTimer_.store(false);
    timer_ = new std::thread([this] { TimerLoop(); });
  }
  return ASE_OK;
}

ASIOError TestDriver::stop() {
  // stopThrows takes precedence over stopError. In both cases the timer keeps running until
  // disposeBuffers, Release or the destructor.
  if (config_.stopThrows) throw std::runtime_error("test driver: stop failed");
  if (config_.stopError) return config_.stopError;
  JoinTimer();
  running_.store(false);
  return ASE_OK;
}

// Sets the flag and waits. TimerLoop checks the flag once per period, so this can block for about
// one buffer's time.
void TestDriver::JoinTimer() {
  if (!timer_) return;
  stopTimer_.store(true);
  timer_->join();
  delete timer_;
  timer_ = nullptr;
}

void TestDriver::TimerLoop() {
  pthread_setname_np(pthread_self(), "TestDriver");
  using clock = std::chrono::steady_clock;
  // Seconds per buffer: 256 frames at 48000 Hz with speed 2 gives about 2.67 ms.
  auto period = std::chrono::duration<double>(static_cast<double>(bufferSize_) / rate_ / config_.speed);
  auto next = clock::now();
  while (!stopTimer_.load()) {
    // The due time is the scheduled time, not the wake-up time. Deadlines advance in fixed steps
    // from the start, so a late wake-up does not shift later buffers.
    RunBuffer(std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count());
    next += std::chrono::duration_cast<clock::duration>(period);
    std::this_thread::sleep_until(next);
  }
}

// Runs one buffer on the caller's thread; -1 makes RunBuffer use the switch time as the due time.
void TestDriver::Tick() { RunBuffer(-1); }

void TestDriver::RunBuffer(int64_t dueNs) {
  // Does nothing before createBuffers or after disposeBuffers.
  if (bufferSize_ <= 0) return;
  const size_t width = Width(config_.sampleType);
  for (auto& c : channels_) {
    if (!c.isInput) continue;
    // Channel n plays toneHz*(n+1) unless input_tone_hz is given. In that case it plays the list's
    // entry for n, and channels past the list get 0 Hz, which is silence.
    double freq = config_.toneHz * static_cast<double>(c.number + 1);
    if (!config_.inputToneHz.empty())
      freq = static_cast<size_t>(c.number) < config_.inputToneHz.size() ? config_.inputToneHz[c.number] : 0;
    for (long i = 0; i < bufferSize_; ++i) {
      const uint64_t frame = inputFrame_ + static_cast<uint64_t>(i);
      double t = static_cast<double>(frame) / rate_;
      // With period 1000 and length 200, frames 0-199 of every 1000 carry the tone and the rest
      // are silent.
      const bool on = config_.burstPeriod == 0 || frame % config_.burstPeriod < config_.burstLength;
      WriteSample(config_.sampleType, c.halves[index_].data() + width * i,
                  on ? config_.toneAmplitude * std::sin(2 * M_PI * freq * t) : 0.0);
    }
  }
  const uint64_t firstFrame = inputFrame_;
  // inputFrame_ is never reset by createBuffers, so tone phase and timing frames run on across
  // buffer sets.
  inputFrame_ += static_cast<uint64_t>(bufferSize_);
  const int64_t switchNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // bufferSwitchTimeInfo is preferred and gets an all-zero ASIOTime. During either callback the
  // host fills the output half of the same index, which the copies below then read.
  if (callbacks_.bufferSwitchTimeInfo) {
    ASIOTime time{};
    callbacks_.bufferSwitchTimeInfo(&time, index_, 1);
  } else if (callbacks_.bufferSwitch) {
    callbacks_.bufferSwitch(index_, 1);
  }
  size_t done = recordedFrames_.load();
  // Keeps output until recordFrames frames are stored: with 1000 frames and buffers of 256 it
  // stores 256, 256, 256, 232 and then nothing.
  size_t n = std::min<size_t>(static_cast<size_t>(bufferSize_), config_.recordFrames - done);
  size_t out = 0;
  for (auto& c : channels_) {
    if (c.isInput) continue;
    std::memcpy(recorded_[out].data() + width * done, c.halves[index_].data(), width * n);
    ++out;
  }
  recordedFrames_.store(done + n);
  AppendPlayout(static_cast<size_t>(bufferSize_));
  AppendTiming(dueNs >= 0 ? dueNs : switchNs, switchNs, firstFrame, static_cast<size_t>(bufferSize_));
  // The index flips only after playout and timing have used it, so LastOutputHalf, reading
  // index_^1, sees the half just played.
  index_ ^= 1;
  buffersDone_.fetch_add(1);
}

// The outputs of the half just played, as 16-bit interleaved frames of every
// output channel (the buffers the host did not create stay silent).
void TestDriver::AppendPlayout(size_t frames) {
  // Channels whose number lies outside the configured outputs are skipped. Flushing after each
  // block lets a test read the file while the driver runs.
  if (!playout_) return;
  const size_t outputs = config_.outputNames.size();
  const size_t width = Width(config_.sampleType);
  std::fill(playoutBlock_.begin(), playoutBlock_.end(), 0);
  for (const auto& c : channels_) {
    if (c.isInput || c.number < 0 || static_cast<size_t>(c.number) >= outputs) continue;
    const uint8_t* half = c.halves[index_].data();
    for (size_t i = 0; i < frames; ++i)
      playoutBlock_[i * outputs + static_cast<size_t>(c.number)] = ReadSample16(config_.sampleType, half + width * i);
  }
  std::fwrite(playoutBlock_.data(), 2, frames * outputs, playout_);
  std::fflush(playout_);
}

void TestDriver::AppendTiming(int64_t dueNs, int64_t switchNs, uint64_t inputFrame, size_t frames) {
  if (!timing_) return;
  // One fixed-size record per buffer in this process's byte order and layout, as ReadTimingFile
  // expects.
  const TestDriverTiming record{dueNs, switchNs, inputFrame, frames};
  std::fwrite(&record, sizeof(record), 1, timing_);
  std::fflush(timing_);
}

// c counts output channels only, in creation order. It returns a copy of the half RunBuffer played
// last, or empty when c is past the last output.
std::vector<uint8_t> TestDriver::LastOutputHalf(size_t c) const {
  size_t out = 0;
  for (const auto& ch : channels_) {
    if (ch.isInput) continue;
    if (out++ == c) return ch.halves[index_ ^ 1];
  }
  return {};
}

// Fills both halves of every output with 0x5a, so a test can tell whether the host wrote the
// outputs on the next buffer.
void TestDriver::ScribbleOutputs() {
  for (auto& c : channels_) {
    if (c.isInput) continue;
    std::memset(c.halves[0].data(), 0x5a, c.halves[0].size());
    std::memset(c.halves[1].data(), 0x5a, c.halves[1].size());
  }
}

long TestDriver::SendMessage(long selector, long value) {
  // Returns 0 when the host gave no message callback.
  return callbacks_.asioMessage ? callbacks_.asioMessage(selector, value, nullptr, nullptr) : 0;
}

void TestDriverConfigure(const std::string& clsid, const TestDriverConfig& config) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // Keyed by the hex digits of clsid, so braces, dashes and case in the text form do not matter.
  Configs()[KeyOfText(clsid)] = config;
}

void TestDriverClearConfigs() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Configs().clear();
}

// Gives the latest driver created for the class id that has not been released, or null.
TestDriver* TestDriverInstance(const std::string& clsid) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Instances().find(KeyOfText(clsid));
  return it == Instances().end() ? nullptr : it->second;
}

}  // namespace bm::test

// Entry point the host looks up by name. A configuration from TestDriverConfigure wins over the
// environment file, and with neither the defaults apply. The registry lock is also held while the
// file is read.
extern "C" __attribute__((visibility("default"))) IASIO* BmCreateSoundDriver(const unsigned char* classId) {
  using namespace bm::test;
  std::string key = Key(classId);
  std::lock_guard<std::mutex> lock(RegistryMutex());
  TestDriverConfig config;
  auto it = Configs().find(key);
  if (it != Configs().end()) {
    config = it->second;
  } else {
    ConfigFromEnvironment(key, &config);
  }
  // With failCreate set, returns null and registers nothing.
  if (config.failCreate) return nullptr;
  auto* driver = new TestDriver(config);
  Instances()[key] = driver;
  return driver;
}
