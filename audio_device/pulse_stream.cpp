#include "audio_device/pulse_stream.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <cstring>
#include <memory>

namespace webrtc {

namespace {

// Holds the main loop's lock for a scope.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) { pa_threaded_mainloop_lock(mainloop_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(mainloop_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* mainloop_;
};

}  // namespace

PulseStream::~PulseStream() {
  // The main loop's thread is ended first: no callback runs on it after
  // this. Disconnecting the context calls the state callbacks at once, on
  // this thread, with the context and the stream terminated: they are
  // cleared first, since this close is no loss of the server.
  if (mainloop_) pa_threaded_mainloop_stop(mainloop_);
  if (stream_) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
  }
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (mainloop_) pa_threaded_mainloop_free(mainloop_);
}

void PulseStream::Signal() { pa_threaded_mainloop_signal(mainloop_, 0); }

void PulseStream::OnContextState(pa_context* context, void* self) {
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      static_cast<PulseStream*>(self)->ReportIfLost();
      [[fallthrough]];
    case PA_CONTEXT_READY:
      static_cast<PulseStream*>(self)->Signal();
      break;
    default:
      break;
  }
}

void PulseStream::OnStreamState(pa_stream* stream, void* self) {
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      static_cast<PulseStream*>(self)->ReportIfLost();
      [[fallthrough]];
    case PA_STREAM_READY:
      static_cast<PulseStream*>(self)->Signal();
      break;
    default:
      break;
  }
}

void PulseStream::ReportIfLost() {
  // Before the open succeeded, Open itself says what failed. The context
  // and the stream are only disconnected by the destructor, which clears
  // the callbacks first: a failure here is the server's or the device's.
  if (!opened_ || lostReported_) return;
  lostReported_ = true;
  if (onLost_) onLost_();
}

bool PulseStream::Failed(std::string* reason) {
  if (!mainloop_) return false;
  MainloopLock lock(mainloop_);
  if (!opened_ || Alive()) return false;
  if (reason) *reason = pa_strerror(pa_context_errno(context_));
  return true;
}

void PulseStream::OnStreamData(pa_stream*, size_t, void* self) { static_cast<PulseStream*>(self)->Signal(); }

void PulseStream::OnLatencyUpdate(pa_stream*, void* self) { static_cast<PulseStream*>(self)->Signal(); }

bool PulseStream::Alive() const {
  return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) && stream_ &&
         PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
}

bool PulseStream::Open(pa_stream_direction_t direction, const char* streamName, const pa_sample_spec& spec,
                       const pa_buffer_attr& attr, std::string* error, std::function<void()> onLost) {
  direction_ = direction;
  onLost_ = std::move(onLost);
  mainloop_ = pa_threaded_mainloop_new();
  if (!mainloop_) {
    *error = pa_strerror(PA_ERR_INTERNAL);
    return false;
  }
  pa_threaded_mainloop_set_name(mainloop_, direction == PA_STREAM_PLAYBACK ? "pulse_play_loop" : "pulse_rec_loop");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "brindlemoor");
  if (!context_) {
    *error = pa_strerror(PA_ERR_INTERNAL);
    return false;
  }
  pa_context_set_state_callback(context_, &PulseStream::OnContextState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    *error = pa_strerror(pa_context_errno(context_));
    return false;
  }

  MainloopLock lock(mainloop_);
  if (pa_threaded_mainloop_start(mainloop_) < 0) {
    *error = pa_strerror(PA_ERR_INTERNAL);
    return false;
  }
  for (;;) {
    pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      *error = pa_strerror(pa_context_errno(context_));
      return false;
    }
    pa_threaded_mainloop_wait(mainloop_);
  }

  stream_ = pa_stream_new(context_, streamName, &spec, nullptr);
  if (!stream_) {
    *error = pa_strerror(pa_context_errno(context_));
    return false;
  }
  pa_stream_set_state_callback(stream_, &PulseStream::OnStreamState, this);
  pa_stream_set_read_callback(stream_, &PulseStream::OnStreamData, this);
  pa_stream_set_write_callback(stream_, &PulseStream::OnStreamData, this);
  pa_stream_set_latency_update_callback(stream_, &PulseStream::OnLatencyUpdate, this);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_AUTO_TIMING_UPDATE);
  int connected = direction == PA_STREAM_PLAYBACK
                      ? pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr)
                      : pa_stream_connect_record(stream_, nullptr, &attr, flags);
  if (connected < 0) {
    *error = pa_strerror(pa_context_errno(context_));
    return false;
  }
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      *error = pa_strerror(pa_context_errno(context_));
      return false;
    }
    pa_threaded_mainloop_wait(mainloop_);
  }
  if (direction == PA_STREAM_RECORD) {
    // Room for the rest of the largest fragment the stream can hand over.
    const pa_buffer_attr* actual = pa_stream_get_buffer_attr(stream_);
    carryCapacity_ = actual ? actual->maxlength : attr.fragsize;
    carry_ = std::make_unique_for_overwrite<uint8_t[]>(carryCapacity_);
  }
  opened_ = true;
  return true;
}

int PulseStream::Write(const void* data, size_t bytes) {
  MainloopLock lock(mainloop_);
  const auto* at = static_cast<const uint8_t*>(data);
  while (bytes > 0) {
    size_t writable = 0;
    for (;;) {
      if (cancelled_ || !Alive()) return -1;
      writable = pa_stream_writable_size(stream_);
      if (writable == static_cast<size_t>(-1)) return -1;
      if (writable > 0) break;
      // Woken by the server's request for more, or by Cancel.
      pa_threaded_mainloop_wait(mainloop_);
    }
    if (writable > bytes) writable = bytes;
    if (pa_stream_write(stream_, at, writable, nullptr, 0, PA_SEEK_RELATIVE) < 0) return -1;
    at += writable;
    bytes -= writable;
  }
  return 0;
}

int PulseStream::Read(void* data, size_t bytes) {
  MainloopLock lock(mainloop_);
  auto* at = static_cast<uint8_t*>(data);
  while (bytes > 0) {
    if (carryLength_ > 0) {
      size_t take = carryLength_ < bytes ? carryLength_ : bytes;
      std::memcpy(at, carry_.get() + carryIndex_, take);
      at += take;
      bytes -= take;
      carryIndex_ += take;
      carryLength_ -= take;
      continue;
    }
    const void* fragment = nullptr;
    size_t length = 0;
    for (;;) {
      if (cancelled_ || !Alive()) return -1;
      if (pa_stream_peek(stream_, &fragment, &length) < 0) return -1;
      if (length > 0 && fragment) break;
      if (length == 0) {
        // Woken by the source's next fragment, or by Cancel.
        pa_threaded_mainloop_wait(mainloop_);
      } else if (pa_stream_drop(stream_) < 0) {
        // (A hole in the stream is skipped, as pa_simple does.)
        return -1;
      }
    }
    // The fragment is used up and dropped before the lock is released: one
    // still held then would keep the main loop, when the server goes away,
    // waiting for it (the library frees the server's shared memory only
    // once no fragment is held), while this thread waits for the loop.
    size_t take = length < bytes ? length : bytes;
    std::memcpy(at, fragment, take);
    at += take;
    bytes -= take;
    size_t rest = length - take;
    if (rest > carryCapacity_) rest = carryCapacity_;  // never: a fragment fits the stream's buffer
    std::memcpy(carry_.get(), static_cast<const uint8_t*>(fragment) + take, rest);
    carryIndex_ = 0;
    carryLength_ = rest;
    if (pa_stream_drop(stream_) < 0) return -1;
  }
  return 0;
}

void PulseStream::Cancel() {
  if (!mainloop_) return;
  MainloopLock lock(mainloop_);
  cancelled_ = true;
  Signal();
}

int64_t PulseStream::LatencyUs() {
  if (!mainloop_) return -1;
  MainloopLock lock(mainloop_);
  for (;;) {
    if (cancelled_ || !Alive()) return -1;
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &usec, &negative) >= 0) {
      if (negative) return 0;
      if (direction_ == PA_STREAM_RECORD) {
        // What Read carries over from its last fragment is still waiting,
        // though the server counts it no more.
        usec += pa_bytes_to_usec(carryLength_, pa_stream_get_sample_spec(stream_));
      }
      return static_cast<int64_t>(usec);
    }
    if (pa_context_errno(context_) != PA_ERR_NODATA) return -1;
    // No timing information yet: woken by the next update.
    pa_threaded_mainloop_wait(mainloop_);
  }
}

}  // namespace webrtc
