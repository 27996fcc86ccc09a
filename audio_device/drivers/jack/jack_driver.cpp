// The JACK driver: the program's sound-card driver on a JACK server (or
// PipeWire's JACK). One client "brindlemoor" with capture_N input ports and
// playback_N output ports (two of each, or as many as the server has
// physical ports, up to 32), float samples at the server's rate.
//
// A server that ends (stopped, or gone) is told to the host as a reset
// request: the host sets itself up again on its own thread, which finds the
// server there again or reports that no driver works.
//
// Threads: the host calls the driver operations on its owner thread. JACK's
// process thread runs Process, which calls the host's buffer switch once per
// host buffer (one per period, or several for a period longer than
// kLargestBlock), and BufferSizeChanged. jack_deactivate, called by stop(),
// returns only after the process thread left Process. JACK's shutdown
// callback (on JACK's notification thread, at any time after init) only
// marks the server gone and wakes the driver's watcher thread, which asks
// the host for the reset: jack_client_close cancels the notification thread
// (pthread_cancel), so nothing there may take a lock or do I/O. The watcher
// is joined by Close, after jack_client_close.
//
// That cancel is asynchronous, and the notification thread handles another
// client's leaving (as other clients leave an ending server) while it holds
// a lock of libjack's own, which jack_client_close takes after the cancel:
// cancelled there, it would wait for that lock forever. So the shutdown
// callback makes its thread immune to the cancel, and the close waits
// instead for the thread to end by itself, which it does once the ending
// server has closed its socket.
#include <jack/jack.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio_device/asio_driver_interface.h"

namespace {

constexpr int kMaxPorts = 32;
// The longest block handed to the host in one buffer switch.
constexpr long kLargestBlock = 1024;

long BlockSize(long period) {
  for (long size = std::min(period, kLargestBlock); size > 1; --size) {
    if (period % size == 0) return size;
  }
  return 1;
}
constexpr const char* kClientName = "brindlemoor";

class JackDriver : public IASIO {
 public:
  ASIOBool init(void*) override {
    if (client_) return 1;
    jack_status_t status{};
    client_ = jack_client_open(kClientName, JackNoStartServer, &status);
    if (!client_) {
      error_ = "Could not connect to the JACK server";
      return 0;
    }
    int inputs = CountPhysical(JackPortIsOutput), outputs = CountPhysical(JackPortIsInput);
    inputs = std::clamp(inputs, 2, kMaxPorts);
    outputs = std::clamp(outputs, 2, kMaxPorts);
    for (int i = 0; i < inputs + outputs; ++i) {
      bool input = i < inputs;
      std::string name = (input ? "capture_" : "playback_") + std::to_string(input ? i + 1 : i - inputs + 1);
      jack_port_t* port = jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                             input ? JackPortIsInput : JackPortIsOutput, 0);
      if (!port) {
        error_ = "Could not register the port " + name;
        Close();
        return 0;
      }
      (input ? inPorts_ : outPorts_).push_back(port);
      (input ? inNames_ : outNames_).push_back(name);
    }
    jack_set_process_callback(client_, &JackDriver::ProcessThunk, this);
    jack_set_buffer_size_callback(client_, &JackDriver::BufferSizeThunk, this);
    jack_on_shutdown(client_, &JackDriver::ShutdownThunk, this);
    state_.store(kRunning);
    try {
      watcher_ = std::thread([this] { Watch(); });
    } catch (const std::system_error&) {
      error_ = "Could not start the driver's thread";
      Close();
      return 0;
    }
    return 1;
  }

  void getDriverName(char* name) override { std::strncpy(name, "JACK", 32); }
  long getDriverVersion() override { return 1; }
  void getErrorMessage(char* string) override {
    std::strncpy(string, error_.c_str(), 123);
    string[123] = '\0';
  }

  ASIOError start() override {
    if (!client_ || hostSize_ <= 0) return ASE_InvalidMode;
    if (active_) return ASE_OK;
    index_ = 0;
    if (jack_activate(client_) != 0) return ASE_HWMalfunction;
    active_ = true;
    ConnectPhysical();
    return ASE_OK;
  }

  ASIOError stop() override {
    if (!client_ || !active_) return ASE_OK;
    active_ = false;
    // Called also after the server ended, to end the client's threads
    // before the buffers they used go; the server cannot confirm it then,
    // and its refusal is no failure of the stop.
    const bool deactivated = jack_deactivate(client_) == 0;
    return deactivated || state_.load() == kServerGone ? ASE_OK : ASE_HWMalfunction;
  }

  ASIOError getChannels(long* inputs, long* outputs) override {
    if (!client_) return ASE_NotPresent;
    *inputs = static_cast<long>(inPorts_.size());
    *outputs = static_cast<long>(outPorts_.size());
    return ASE_OK;
  }

  ASIOError getLatencies(long* input, long* output) override {
    if (!client_) return ASE_NotPresent;
    *input = *output = static_cast<long>(jack_get_buffer_size(client_));
    return ASE_OK;
  }

  // One size only: the server's period, so the host handles a whole period
  // per buffer switch. A period longer than kLargestBlock frames is split
  // into the largest equal blocks that fit, run back to back in the period
  // (no latency beyond the period itself either way).
  ASIOError getBufferSize(long* minSize, long* maxSize, long* preferred, long* granularity) override {
    if (!client_) return ASE_NotPresent;
    *minSize = *maxSize = *preferred = BlockSize(static_cast<long>(jack_get_buffer_size(client_)));
    *granularity = 0;
    return ASE_OK;
  }

  ASIOError canSampleRate(ASIOSampleRate rate) override {
    if (!client_) return ASE_NotPresent;
    return rate == static_cast<double>(jack_get_sample_rate(client_)) ? ASE_OK : ASE_NoClock;
  }
  ASIOError getSampleRate(ASIOSampleRate* rate) override {
    if (!client_) return ASE_NotPresent;
    *rate = static_cast<double>(jack_get_sample_rate(client_));
    return ASE_OK;
  }
  // The server's rate is the only one.
  ASIOError setSampleRate(ASIOSampleRate rate) override { return canSampleRate(rate); }

  ASIOError getChannelInfo(ASIOChannelInfo* info) override {
    const auto& names = info->isInput ? inNames_ : outNames_;
    if (info->channel < 0 || info->channel >= static_cast<long>(names.size())) return ASE_InvalidParameter;
    info->type = ASIOSTFloat32LSB;
    info->channelGroup = 0;
    info->isActive = hostSize_ > 0;
    std::strncpy(info->name, names[info->channel].c_str(), 31);
    info->name[31] = '\0';
    return ASE_OK;
  }

  ASIOError createBuffers(ASIOBufferInfo* infos, long count, long size, ASIOCallbacks* callbacks) override {
    if (!client_ || active_) return ASE_InvalidMode;
    long period = static_cast<long>(jack_get_buffer_size(client_));
    if (size <= 0 || period % size != 0) return ASE_InvalidMode;
    bindings_.clear();
    bindings_.reserve(static_cast<size_t>(count));
    for (long i = 0; i < count; ++i) {
      const auto& ports = infos[i].isInput ? inPorts_ : outPorts_;
      if (infos[i].channelNum < 0 || infos[i].channelNum >= static_cast<long>(ports.size())) {
        bindings_.clear();
        return ASE_InvalidParameter;
      }
      Binding b;
      b.port = ports[infos[i].channelNum];
      b.isInput = infos[i].isInput != 0;
      b.halves[0].assign(static_cast<size_t>(size), 0.0f);
      b.halves[1].assign(static_cast<size_t>(size), 0.0f);
      bindings_.push_back(std::move(b));
    }
    for (long i = 0; i < count; ++i) {
      infos[i].buffers[0] = bindings_[i].halves[0].data();
      infos[i].buffers[1] = bindings_[i].halves[1].data();
    }
    callbacks_ = *callbacks;
    hostMessage_.store(callbacks->asioMessage);
    hostSize_ = size;
    return ASE_OK;
  }

  ASIOError disposeBuffers() override {
    if (active_) stop();
    hostMessage_.store(nullptr);
    bindings_.clear();
    hostSize_ = 0;
    return ASE_OK;
  }

  ASIOError controlPanel() override { return ASE_NotPresent; }
  ASIOError outputReady() override { return ASE_NotPresent; }

  void Release() override {
    Close();
    delete this;
  }

 private:
  struct Binding {
    jack_port_t* port = nullptr;
    bool isInput = false;
    std::vector<float> halves[2];
  };

  ~JackDriver() override = default;

  int CountPhysical(unsigned long flags) {
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | flags);
    int n = 0;
    if (ports) {
      while (ports[n]) ++n;
      jack_free(ports);
    }
    return n;
  }

  // The user expects sound on the system's ports: inputs from the physical
  // capture ports, outputs to the physical playback ports, in order.
  void ConnectPhysical() {
    const char** sources = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsOutput);
    for (size_t i = 0; sources && sources[i] && i < inPorts_.size(); ++i) {
      jack_connect(client_, sources[i], jack_port_name(inPorts_[i]));
    }
    if (sources) jack_free(sources);
    const char** sinks = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    for (size_t i = 0; sinks && sinks[i] && i < outPorts_.size(); ++i) {
      jack_connect(client_, jack_port_name(outPorts_[i]), sinks[i]);
    }
    if (sinks) jack_free(sinks);
  }

  void Close() {
    if (!client_) return;
    stop();
    // No shutdown callback comes after this.
    jack_client_close(client_);
    client_ = nullptr;
    EndWatcher();
    inPorts_.clear();
    outPorts_.clear();
    inNames_.clear();
    outNames_.clear();
  }

  static int ProcessThunk(jack_nframes_t frames, void* arg) {
    static_cast<JackDriver*>(arg)->Process(frames);
    return 0;
  }
  static int BufferSizeThunk(jack_nframes_t frames, void* arg) {
    static_cast<JackDriver*>(arg)->BufferSizeChanged(static_cast<long>(frames));
    return 0;
  }
  // JACK's notification thread, as if in a signal handler: no JACK call,
  // no lock, no I/O. The cancel is refused before the watcher can wake.
  static void ShutdownThunk(void* arg) {
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    auto* self = static_cast<JackDriver*>(arg);
    int running = kRunning;
    if (self->state_.compare_exchange_strong(running, kServerGone)) self->state_.notify_one();
  }

  // The watcher thread: waits for the server's end (or Close), and asks the
  // host, if it has buffers, to set itself up again. A host without buffers
  // finds out at its next start by itself.
  void Watch() {
    state_.wait(kRunning);
    if (state_.load() != kServerGone) return;
    if (auto message = hostMessage_.load()) message(kAsioResetRequest, 0, nullptr, nullptr);
  }

  void EndWatcher() {
    int running = kRunning;
    if (state_.compare_exchange_strong(running, kClosing)) state_.notify_one();
    if (!watcher_.joinable()) return;
    // A host that resets on the calling thread (one without an owner thread
    // of its own) closes this driver from the watcher's own call: it ends
    // by itself once the call returns, touching nothing of this object.
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
    }
  }

  // A new period that the host's buffers no longer fit: the host is asked
  // to set itself up again (it does so on a thread of its own), and plays
  // silence until then.
  void BufferSizeChanged(long period) {
    const long size = hostSize_;
    if (size <= 0 || BlockSize(period) == size) return;
    if (callbacks_.asioMessage) callbacks_.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
  }

  void Process(jack_nframes_t frames) {
    const long size = hostSize_;
    if (size <= 0) return;
    if (static_cast<long>(frames) % size != 0) {
      for (auto& b : bindings_) {
        if (!b.isInput) std::memset(jack_port_get_buffer(b.port, frames), 0, sizeof(float) * frames);
      }
      return;
    }
    for (long offset = 0; offset + size <= static_cast<long>(frames); offset += size) {
      for (auto& b : bindings_) {
        if (!b.isInput) continue;
        auto* src = static_cast<const float*>(jack_port_get_buffer(b.port, frames));
        std::memcpy(b.halves[index_].data(), src + offset, sizeof(float) * size);
      }
      if (callbacks_.bufferSwitchTimeInfo) {
        ASIOTime time{};
        callbacks_.bufferSwitchTimeInfo(&time, index_, 1);
      } else if (callbacks_.bufferSwitch) {
        callbacks_.bufferSwitch(index_, 1);
      }
      for (auto& b : bindings_) {
        if (b.isInput) continue;
        auto* dst = static_cast<float*>(jack_port_get_buffer(b.port, frames));
        std::memcpy(dst + offset, b.halves[index_].data(), sizeof(float) * size);
      }
      index_ ^= 1;
    }
  }

  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> inPorts_, outPorts_;
  std::vector<std::string> inNames_, outNames_;
  std::vector<Binding> bindings_;
  ASIOCallbacks callbacks_{};
  long hostSize_ = 0;
  long index_ = 0;
  bool active_ = false;
  // kRunning from init until the server ends (kServerGone) or Close
  // (kClosing); the watcher waits on it.
  enum : int { kRunning, kServerGone, kClosing };
  std::atomic<int> state_{kClosing};
  std::thread watcher_;
  // The host's message callback while it has buffers; read by the watcher,
  // which may wake before createBuffers.
  std::atomic<long (*)(long, long, void*, double*)> hostMessage_{nullptr};
  std::string error_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IASIO* BmCreateSoundDriver(const unsigned char*) {
  return new JackDriver();
}
