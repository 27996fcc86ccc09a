#pragma once
// A sound-card driver for tests: a shared library with the driver
// interface's create function, configurable per class id in rates, buffer
// sizes, granularity, sample type, channel names and failures, and driven by
// a timer thread (real time, or faster) or by hand (Tick).
//
// Two ways to configure it, per class id:
// - in the test's own process: TestDriverConfigure before the host opens the
//   driver;
// - for another process (a client program started by a test): a file named
//   by $BRINDLEMOOR_TEST_DRIVER_CONFIG (FormatTestDriverConfigs writes it),
//   read each time a driver object is created, so a test may change it
//   between two driver loads. A configuration given in-process wins.
// A driver with a playout file appends what its outputs played to that file
// after every buffer (16-bit little-endian, the outputs interleaved, at the
// card's rate) and flushes it, so a test can follow a running client.
// A driver with a timing file appends one TestDriverTiming record per buffer
// to it (after the buffer's playout, so the n-th record belongs to the n-th
// block of the playout file): the steady clock (CLOCK_MONOTONIC, shared by
// every process of the machine) at the buffer switch, which puts the frames
// of two client processes on one time base.
//
// Threads: configure before the host opens the driver. With the timer, the
// driver's own thread fills the inputs, calls the buffer switch and records
// the outputs; read the recording after stop() (or through the atomic
// counters while it runs). By hand, Tick runs one buffer on the caller.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audio_device/asio_driver_interface.h"

namespace bm::test {

struct TestDriverConfig {
  std::string name = "Test Driver";
  std::vector<double> rates = {48000};  // rates the card accepts
  double rate = 48000;                  // rate at start
  long minSize = 32, maxSize = 4096, preferredSize = 480, granularity = -1;
  long sampleType = ASIOSTInt16LSB;  // every channel
  std::vector<std::string> inputNames = {"In 1", "In 2"};
  std::vector<std::string> outputNames = {"Out 1", "Out 2"};

  // Failures: create returns null; init answers false with initError; the
  // others are the result of that call (0 = success).
  bool failCreate = false;
  bool failInit = false;
  std::string initError = "test driver refused to initialise";
  long getChannelsError = 0, getSampleRateError = 0, getBufferSizeError = 0, createBuffersError = 0,
       getChannelInfoError = 0, getLatenciesError = 0, startError = 0, stopError = 0;
  bool stopThrows = false;
  bool outputReady = false;  // whether outputReady answers 0

  bool timer = true;    // driven by its own thread; else by Tick()
  double speed = 1.0;   // timer: buffers come this many times faster than real time
  // Input channel c carries a sine of toneHz * (c + 1) at toneAmplitude of
  // full scale; with inputToneHz, input c carries inputToneHz[c] instead
  // (0, or no entry: silence).
  double toneHz = 1000;
  double toneAmplitude = 0.5;
  std::vector<double> inputToneHz;
  // With burstPeriod > 0 the inputs carry the tone only in the first
  // burstLength frames of every burstPeriod frames, counted from the first
  // buffer: sharp onsets at known frames, for latency measurements.
  uint64_t burstPeriod = 0;
  uint64_t burstLength = 0;
  size_t recordFrames = 96000;  // output frames kept per output channel
  // Appended with every buffer's outputs when not empty (see above).
  std::string playoutFile;
  // Appended with every buffer's TestDriverTiming when not empty.
  std::string timingFile;
};

// One buffer of a driver with a timing file. Times are steady-clock
// nanoseconds. dueNs is when the card's clock has the buffer switch (the
// timer's schedule: the inputs were captured in the period before it, the
// outputs play in the period after it); switchNs is when the host was
// actually called (later by the timer thread's wake-up delay). Without the
// timer both are the time of the call.
struct TestDriverTiming {
  int64_t dueNs = 0;
  int64_t switchNs = 0;
  uint64_t inputFrame = 0;  // the buffer's first input frame (bursts count from it)
  uint64_t frames = 0;      // frames in the buffer
};
// The records of a timing file so far (a partly written last one is left out).
std::vector<TestDriverTiming> ReadTimingFile(const std::string& path);

inline constexpr const char* kTestDriverConfigEnv = "BRINDLEMOOR_TEST_DRIVER_CONFIG";

// The configuration file's text: one section per class id,
//   [{00000000-0000-0000-0000-000000000001}]
//   name=Test Driver
//   rates=48000 44100
//   rate=48000
//   buffer_size=480            (min_size, max_size, granularity likewise)
//   sample_type=16
//   input=In 1                 (one line per channel; none: the defaults)
//   output=Out 1
//   tone_hz=1000
//   tone_amplitude=0.5         (0: silent inputs)
//   input_tone_hz=1250 0       (per input; replaces tone_hz)
//   speed=1
//   burst_period=24000        (burst_length likewise; see burstPeriod)
//   playout_file=/tmp/x/playout.raw
//   timing_file=/tmp/x/timing.bin
//   fail_create=0, fail_init=0
// Lines starting with '#' are comments; unknown keys are reported.
std::string FormatTestDriverConfigs(const std::vector<std::pair<std::string, TestDriverConfig>>& configs);
// Class id key (hex digits, lower case) -> configuration. Bad lines go to
// *errors when given.
std::map<std::string, TestDriverConfig> ParseTestDriverConfigs(const std::string& text,
                                                                std::vector<std::string>* errors = nullptr);

// The stereo frames [fromFrame, end) of a playout file written by a driver
// with `outputs` output channels: channels 0 and 1, interleaved.
std::vector<int16_t> ReadPlayoutFile(const std::string& path, size_t outputs = 2, size_t fromFrame = 0);
// Frames in the playout file so far.
size_t PlayoutFileFrames(const std::string& path, size_t outputs = 2);

class TestDriver : public IASIO {
 public:
  explicit TestDriver(const TestDriverConfig& config);

  ASIOBool init(void* sysHandle) override;
  void getDriverName(char* name) override;
  long getDriverVersion() override { return 7; }
  void getErrorMessage(char* string) override;
  ASIOError start() override;
  ASIOError stop() override;
  ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override;
  ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
  ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) override;
  ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
  ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
  ASIOError getChannelInfo(ASIOChannelInfo* info) override;
  ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                          ASIOCallbacks* callbacks) override;
  ASIOError disposeBuffers() override;
  ASIOError controlPanel() override;
  ASIOError outputReady() override;
  void Release() override;

  // One buffer: fill inputs, buffer switch, record outputs.
  void Tick();
  // Sends a driver message to the host (as a driver thread would).
  long SendMessage(long selector, long value);

  long bufferSize() const { return bufferSize_; }
  bool running() const { return running_.load(); }
  long buffersDone() const { return buffersDone_.load(); }
  long outputReadyCalls() const { return outputReadyCalls_.load(); }
  long controlPanelCalls() const { return controlPanelCalls_.load(); }
  // Raw bytes of output channel c (driver format), frames recorded so far.
  const std::vector<uint8_t>& recordedOutput(size_t c) const { return recorded_[c]; }
  size_t recordedFrames() const { return recordedFrames_.load(); }
  // Raw bytes of the last buffer half written for output channel c.
  std::vector<uint8_t> LastOutputHalf(size_t c) const;
  // Fills every output buffer half with 0x5a (to see what the host clears).
  void ScribbleOutputs();

 private:
  ~TestDriver() override;
  void TimerLoop();
  void JoinTimer();
  // Tick; dueNs: the timer's schedule for this buffer (-1: by hand, now).
  void RunBuffer(int64_t dueNs);
  void AppendPlayout(size_t frames);
  void AppendTiming(int64_t dueNs, int64_t switchNs, uint64_t inputFrame, size_t frames);

  TestDriverConfig config_;
  double rate_;
  bool initialised_ = false;
  long bufferSize_ = 0;
  ASIOCallbacks callbacks_{};
  struct Channel {
    bool isInput;
    long number;
    std::vector<uint8_t> halves[2];
  };
  std::vector<Channel> channels_;
  std::vector<std::vector<uint8_t>> recorded_;  // per output channel, preallocated
  std::atomic<size_t> recordedFrames_{0};
  long index_ = 0;
  uint64_t inputFrame_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopTimer_{false};
  std::atomic<long> buffersDone_{0};
  std::atomic<long> outputReadyCalls_{0};
  std::atomic<long> controlPanelCalls_{0};
  std::thread* timer_ = nullptr;
  std::FILE* playout_ = nullptr;       // open while buffers exist
  std::FILE* timing_ = nullptr;        // likewise
  std::vector<int16_t> playoutBlock_;  // one buffer of interleaved outputs
};

// Configuration for the class id (text form) of the next driver objects.
void TestDriverConfigure(const std::string& clsid, const TestDriverConfig& config);
void TestDriverClearConfigs();
// The live driver object of that class id, or null.
TestDriver* TestDriverInstance(const std::string& clsid);

}  // namespace bm::test
