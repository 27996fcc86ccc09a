#pragma once
// One PulseAudio stream of the PulseAudio device (playback or record) on the
// asynchronous API, with a threaded main loop of its own. Write and Read
// block as pa_simple's do (until the server takes or delivers the bytes), but
// Cancel, from any thread, ends such a wait at once: a stop never waits for
// the server's next request or the source's next block.
//
// The stream is opened as pa_simple opens its streams (timing interpolated
// and updated, latency adjusted to the buffer attributes asked for).
//
// A server that goes away (or a sink or source that is removed) fails the
// stream: Write and Read then return -1, and the lost callback is told once.
// The stream's own close (the destructor) is no failure and tells nothing.
//
// Threads: Open and the destructor on the device's caller; Write or Read on
// the one stream thread; Cancel, LatencyUs and Failed on any thread. The
// library's callbacks, the lost callback among them, run on the main loop's
// thread (made by Open, inheriting the opening thread's scheduling); what
// they share with the others is guarded by the main loop's lock.
#include <pulse/def.h>
#include <pulse/sample.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace webrtc {

class PulseStream {
 public:
  PulseStream() = default;
  ~PulseStream();
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  // Connects to the default server and opens a stream on the default sink
  // (PA_STREAM_PLAYBACK) or source (PA_STREAM_RECORD). False when the server
  // or the stream cannot be reached; *error then holds the server's reason.
  // onLost is called once when the connection or the stream fails after the
  // open succeeded, on the main loop's thread with its lock held: it may
  // only hand the news on (it must not call into this stream or wait for a
  // thread that does).
  bool Open(pa_stream_direction_t direction, const char* streamName, const pa_sample_spec& spec,
            const pa_buffer_attr& attr, std::string* error, std::function<void()> onLost = nullptr);

  // Hands all bytes to the server, waiting while its buffer is full; 0, or
  // -1 on a stream error or after Cancel.
  int Write(const void* data, size_t bytes);
  // Fills data with the next bytes from the source, waiting until they are
  // there; 0, or -1 on a stream error or after Cancel.
  int Read(void* data, size_t bytes);
  // Ends the waits of Write and Read, now and for good.
  void Cancel();
  // The stream's latency in microseconds as the server reports it (a
  // record stream's with what Read carries over from its last fragment);
  // -1 when it cannot say or after Cancel.
  int64_t LatencyUs();
  // Whether the connection or the stream failed after the open succeeded;
  // *reason (when given) then says why.
  bool Failed(std::string* reason = nullptr);

 private:
  static void OnContextState(pa_context* context, void* self);
  static void OnStreamState(pa_stream* stream, void* self);
  static void OnStreamData(pa_stream* stream, size_t bytes, void* self);
  static void OnLatencyUpdate(pa_stream* stream, void* self);
  void Signal();
  // Under the main loop's lock: the context and stream are still usable.
  bool Alive() const;
  // Under the main loop's lock: tells onLost_ once when the open stream
  // has failed.
  void ReportIfLost();

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_stream_direction_t direction_ = PA_STREAM_NODIRECTION;
  // Under the main loop's lock.
  bool cancelled_ = false;
  bool opened_ = false;
  bool lostReported_ = false;
  std::function<void()> onLost_;
  // What Read took from the source's last fragment beyond what it was
  // asked for (record streams; under the main loop's lock). Made by Open.
  std::unique_ptr<uint8_t[]> carry_;
  size_t carryCapacity_ = 0;
  size_t carryIndex_ = 0;
  size_t carryLength_ = 0;
};

}  // namespace webrtc
