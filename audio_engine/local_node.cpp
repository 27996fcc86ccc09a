/*
 * Buffers each pushed block in the ring for Process to read and forwards it to the outputs.
 */
#include "audio_engine/local_node.h"

namespace quvo::mixer {

LocalNode::LocalNode(std::string name) : ring_(16384), name_(std::move(name)) {}

void LocalNode::Push(const int16_t* samples, int frames) {
  if (frames <= 0) return;
  // Frames are interleaved stereo, so each holds two samples.
  ring_.Write(samples, frames * 2);
  PushToOutputs(samples, frames);
  level().ComputeLevel(samples, frames, 2);
}

void LocalNode::Process(int16_t* out, int frames) {
  if (frames <= 0) return;
  ring_.Read(out, frames * 2);
}

}  // namespace quvo::mixer
