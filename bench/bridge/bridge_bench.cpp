// Costs on the bridge's paths: building what the page receives, the queue
// between sender threads and the service thread, and reading page messages.
#include <benchmark/benchmark.h>

#include "bridge/text_formats.h"
#include "bridge/websocket_interface.h"
#include "bridge/write_buffer.h"

namespace {

void BM_JsonEnvelope(benchmark::State& state) {
  const std::string message = "Conductor::OnUploadTrack() - Track upload stated.";
  // DoNotOptimize keeps the returned envelope alive so the formatting cannot be optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(quvo::bridge::FormatJsonEnvelope("info", "BTISUG", message));
}
BENCHMARK(BM_JsonEnvelope);

void BM_ConvertToUtf8Latin1(benchmark::State& state) {
  // Every byte is 0xE4, above 0x7F, so none of the input is plain ASCII.
  const std::string text(256, '\xE4');
  for (auto _ : state) benchmark::DoNotOptimize(quvo::bridge::ConvertToUtf8(text));
}
BENCHMARK(BM_ConvertToUtf8Latin1);

void BM_QueuePushPop(benchmark::State& state) {
  // The queue is local to the function, so with Threads(4) each thread pushes and pops on its own
  // queue rather than sharing one.
  quvo::bridge::ListWriteBuffer queue(65536);
  std::string out;
  const std::string message = "VOLLVL:42,42";
  for (auto _ : state) {
    queue.Push(message);
    // Each push is matched by a pop, so a queue never holds more than one message.
    queue.Pop(&out);
  }
}
BENCHMARK(BM_QueuePushPop)->Threads(1)->Threads(4);

void BM_ReadJsonMessage(benchmark::State& state) {
  std::string tracks;
  // Builds state.range(0) track objects separated by commas: Arg(1) gives one track and Arg(100)
  // gives 100.
  for (int i = 0; i < state.range(0); ++i) {
    if (i) tracks += ",";
    tracks += "{\"track_clientUrl\":\"/songs/track-" + std::to_string(i) + ".opus\",\"track_id\":" +
              std::to_string(i) + ",\"track_gain\":80}";
  }
  const std::string message =
      "{\"type\":\"protocol\",\"code\":\"BTEXIN\",\"message\":{\"songId\":1,\"tracks\":[" + tracks + "]}}";
  for (auto _ : state) {
    std::string type, code;
    Json::Value value;
    benchmark::DoNotOptimize(quvo::bridge::WebSocketInterface::ReadJSONQuvoMessage(message, type, code, value));
  }
  // Reporting bytes lets the output show throughput in bytes a second for both message sizes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_ReadJsonMessage)->Arg(1)->Arg(100);

}  // namespace
