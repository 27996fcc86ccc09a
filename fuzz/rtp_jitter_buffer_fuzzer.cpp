// A peer's RTP into a voice channel that plays: parsed, handed to the audio
// coding module and queued in the jitter buffer, decoded by a real Opus
// decoder as the mixer pulls 10 ms blocks.
//
// Input: records of one byte (the number of blocks pulled before the packet,
// low three bits), a 16-bit big-endian length and the packet.
#include <array>
#include <memory>

#include "audio_engine/acm_codec_database.h"
#include "audio_engine/channel.h"
#include "audio_engine/voe_statistics.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr int kOpusPayloadType = 111;
constexpr int kFrames = 480;  // 10 ms at 48 kHz, stereo pairs

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc::voe::Statistics statistics(0);
  webrtc::voe::Channel channel(1, 0, webrtc::AudioCodingModule::Create(1));
  channel.SetEngineInformation(statistics, nullptr);
  quvo::fuzz::Check(channel.Init() == 0, "the channel initialises");
  channel.SetRecPayloadType(webrtc::MakeCodecInst(kOpusPayloadType, "opus", 48000, 480, 2, 64000));
  channel.StartReceiving();
  channel.StartPlayout();

  std::array<int16_t, kFrames * 2> block{};
  size_t pos = 0;
  while (pos + 3 <= size) {
    const int pulls = data[pos] & 7;
    const size_t length = std::min<size_t>(static_cast<size_t>(data[pos + 1]) << 8 | data[pos + 2], size - pos - 3);
    for (int i = 0; i < pulls; ++i) channel.PullDecodedAudio(block.data(), kFrames);
    channel.ReceivedRTPPacket(data + pos + 3, length);
    pos += 3 + length;
  }
  // Play out what is queued, and the concealment and silence after it.
  for (int i = 0; i < 16; ++i) channel.PullDecodedAudio(block.data(), kFrames);
  return 0;
}
