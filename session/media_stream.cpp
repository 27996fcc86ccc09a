/*
 * Implements the audio-only stream objects behind the create functions, each made as a
 * reference-counted object. A local audio source keeps only a copy of the constraint lists it was
 * built with; an audio track pairs an id with a held reference to its source, which may be null; a
 * media stream keeps audio tracks with distinct ids; and StreamCollection keeps streams with
 * distinct labels.
 */
#include "session/media_stream.h"

#include <algorithm>

namespace webrtc {
namespace {

class LocalAudioSource : public AudioSourceInterface {
 public:
  // With null constraints both lists stay empty.
  explicit LocalAudioSource(const MediaConstraintsInterface* constraints) {
    if (constraints) {
      mandatory_ = constraints->GetMandatory();
      optional_ = constraints->GetOptional();
    }
  }
  const MediaConstraintsInterface::Constraints& mandatory() const override { return mandatory_; }
  const MediaConstraintsInterface::Constraints& optional() const override { return optional_; }

 private:
  MediaConstraintsInterface::Constraints mandatory_, optional_;
};

class AudioTrack : public AudioTrackInterface {
 public:
  AudioTrack(std::string id, AudioSourceInterface* source) : id_(std::move(id)), source_(source) {}
  std::string id() const override { return id_; }
  AudioSourceInterface* GetSource() const override { return source_.get(); }

 private:
  std::string id_;
  talk_base::scoped_refptr<AudioSourceInterface> source_;
};

class MediaStream : public MediaStreamInterface {
 public:
  explicit MediaStream(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  // Returns a copy of the vector, so a caller iterating it is unaffected by later AddTrack or
  // RemoveTrack calls.
  AudioTrackVector GetAudioTracks() override { return tracks_; }
  talk_base::scoped_refptr<AudioTrackInterface> FindAudioTrack(const std::string& trackId) override {
    for (auto& t : tracks_) {
      if (t->id() == trackId) return t;
    }
    return nullptr;
  }
  bool AddTrack(AudioTrackInterface* track) override {
    // Rejects null and any track whose id is already present: adding a second track with id "a"
    // returns false and leaves one track.
    if (!track || FindAudioTrack(track->id())) return false;
    tracks_.emplace_back(track);
    return true;
  }
  bool RemoveTrack(AudioTrackInterface* track) override {
    // Matches the track object itself, not its id, so a different track that shares the id is not
    // removed.
    auto it = std::find_if(tracks_.begin(), tracks_.end(), [&](auto& t) { return t.get() == track; });
    if (it == tracks_.end()) return false;
    tracks_.erase(it);
    return true;
  }

 private:
  std::string label_;
  AudioTrackVector tracks_;
};

}  // namespace

talk_base::scoped_refptr<AudioSourceInterface> CreateLocalAudioSource(const MediaConstraintsInterface* constraints) {
  return new talk_base::RefCountedObject<LocalAudioSource>(constraints);
}

talk_base::scoped_refptr<AudioTrackInterface> CreateAudioTrack(const std::string& id, AudioSourceInterface* source) {
  return new talk_base::RefCountedObject<AudioTrack>(id, source);
}

talk_base::scoped_refptr<MediaStreamInterface> CreateMediaStream(const std::string& label) {
  return new talk_base::RefCountedObject<MediaStream>(label);
}

MediaStreamInterface* StreamCollection::find(const std::string& label) {
  for (auto& s : streams_) {
    if (s->label() == label) return s.get();
  }
  return nullptr;
}

void StreamCollection::AddStream(MediaStreamInterface* stream) {
  // A null stream or one whose label is already present is ignored without any sign to the caller.
  if (stream && !find(stream->label())) streams_.emplace_back(stream);
}

void StreamCollection::RemoveStream(MediaStreamInterface* stream) {
  // Removes by pointer identity; a stream that is not held leaves the collection unchanged.
  streams_.erase(std::remove_if(streams_.begin(), streams_.end(), [&](auto& s) { return s.get() == stream; }),
                 streams_.end());
}

}  // namespace webrtc
