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
// Threads: Open and the destructor on the device's caller; Write or Read on
// the one stream thread; Cancel and LatencyUs on any thread. The library's
// callbacks run on the main loop's thread (made by Open, inheriting the
// opening thread's scheduling); what they share with the others is guarded
// by the main loop's lock.
#include <pulse/def.h>
#include <pulse/sample.h>

#include <cstddef>
#include <cstdint>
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
  bool Open(pa_stream_direction_t direction, const char* streamName, const pa_sample_spec& spec,
            const pa_buffer_attr& attr, std::string* error);

  // Hands all bytes to the server, waiting while its buffer is full; 0, or
  // -1 on a stream error or after Cancel.
  int Write(const void* data, size_t bytes);
  // Fills data with the next bytes from the source, waiting until they are
  // there; 0, or -1 on a stream error or after Cancel.
  int Read(void* data, size_t bytes);
  // Ends the waits of Write and Read, now and for good.
  void Cancel();
  // The stream's latency in microseconds as the server reports it (a
  // record stream's less what Read has taken of the current fragment);
  // -1 when it cannot say or after Cancel.
  int64_t LatencyUs();

 private:
  static void OnContextState(pa_context* context, void* self);
  static void OnStreamState(pa_stream* stream, void* self);
  static void OnStreamData(pa_stream* stream, size_t bytes, void* self);
  static void OnLatencyUpdate(pa_stream* stream, void* self);
  void Signal();
  // Under the main loop's lock: the context and stream are still usable.
  bool Alive() const;

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_stream_direction_t direction_ = PA_STREAM_NODIRECTION;
  // Under the main loop's lock.
  bool cancelled_ = false;
  // The fragment Read is taking from (record streams; the reader's only).
  const void* readData_ = nullptr;
  size_t readLength_ = 0;
  size_t readIndex_ = 0;
};

}  // namespace webrtc
