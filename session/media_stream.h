/*
 * Declares the reference-counted interfaces for an audio source, an audio track, a media stream
 * and a read-only stream collection, the functions that make the concrete objects, and
 * StreamCollection, the one collection that can be changed. Tracks are looked up by id and streams
 * by label; the pointers handed out by at and find are borrowed, kept alive by the collection's
 * reference unless the caller takes its own.
 */
#pragma once
// Local and remote media streams with audio tracks (audio only).
//
// Streams are created and changed on the signalling thread; their reference
// counts may be dropped on any thread.
#include <string>
#include <vector>

#include "kit/ref_count.h"
#include "session/media_constraints.h"

namespace webrtc {

class AudioSourceInterface : public talk_base::RefCountInterface {
 public:
  // The constraints the source was created with (copied).
  virtual const MediaConstraintsInterface::Constraints& mandatory() const = 0;
  virtual const MediaConstraintsInterface::Constraints& optional() const = 0;
};

class AudioTrackInterface : public talk_base::RefCountInterface {
 public:
  static constexpr char kKind[] = "audio";
  virtual std::string id() const = 0;
  // Always "audio" unless a subclass overrides it.
  virtual std::string kind() const { return kKind; }
  // A borrowed pointer, null for tracks made without a source, such as the tracks of remote
  // streams.
  virtual AudioSourceInterface* GetSource() const = 0;
};

class MediaStreamInterface : public talk_base::RefCountInterface {
 public:
  using AudioTrackVector = std::vector<talk_base::scoped_refptr<AudioTrackInterface>>;
  virtual std::string label() const = 0;
  virtual AudioTrackVector GetAudioTracks() = 0;
  virtual talk_base::scoped_refptr<AudioTrackInterface> FindAudioTrack(const std::string& trackId) = 0;
  virtual bool AddTrack(AudioTrackInterface* track) = 0;
  virtual bool RemoveTrack(AudioTrackInterface* track) = 0;
};

class StreamCollectionInterface : public talk_base::RefCountInterface {
 public:
  // Together with at, lets a caller walk the streams by index from zero to count minus one.
  virtual size_t count() = 0;
  virtual MediaStreamInterface* at(size_t index) = 0;
  virtual MediaStreamInterface* find(const std::string& label) = 0;
};

talk_base::scoped_refptr<AudioSourceInterface> CreateLocalAudioSource(const MediaConstraintsInterface* constraints);
talk_base::scoped_refptr<AudioTrackInterface> CreateAudioTrack(const std::string& id, AudioSourceInterface* source);
talk_base::scoped_refptr<MediaStreamInterface> CreateMediaStream(const std::string& label);

class StreamCollection : public StreamCollectionInterface {
 public:
  size_t count() override { return streams_.size(); }
  // An index past the end gives null instead of failing: with two streams, at(2) returns null.
  MediaStreamInterface* at(size_t index) override { return index < streams_.size() ? streams_[index].get() : nullptr; }
  MediaStreamInterface* find(const std::string& label) override;
  void AddStream(MediaStreamInterface* stream);
  void RemoveStream(MediaStreamInterface* stream);

 private:
  // Holds a reference to each stream, in the order they were added.
  std::vector<talk_base::scoped_refptr<MediaStreamInterface>> streams_;
};

}  // namespace webrtc
