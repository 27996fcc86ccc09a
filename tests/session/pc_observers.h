/*
 * Test-side observers that record what peer connections report and let the test thread block until
 * a result arrives. Each observer derives from Waitable, whose one mutex guards all of that
 * observer's fields. Callbacks on other threads write through Change, which wakes waiters. The
 * test thread reads through Read or blocks in WaitUntil. CreateAndSetLocal and SetRemoteAndWait
 * chain create, wait, serialise, set and wait into one blocking call, and RecordingObserver hands
 * each local candidate to the other connection as text parsed again.
 */
#pragma once
// Observers of the peer-connection tests: they record what the connections
// report, hand candidates to the other connection, and wait for results.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kit/thread.h"
#include "session/media_constraints.h"
#include "session/channel_manager.h"
#include "session/peer_connection_interface.h"

namespace bm::test {

using namespace std::chrono_literals;

// Waits on a condition that other threads change under the same mutex.
class Waitable {
 public:
  template <class F>
  bool WaitUntil(F done, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, done);
  }
  template <class F>
  void Change(F f) {
    {
      // f runs under the lock, and the lock is dropped before notify_all, so woken waiters can
      // take the mutex at once and see the new state.
      std::lock_guard<std::mutex> lock(mutex_);
      f();
    }
    cv_.notify_all();
  }
  template <class F>
  auto Read(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Every field below is written only inside Change, so tests must read them through Read or
// WaitUntil rather than directly.
class RecordingObserver : public webrtc::PeerConnectionObserver, public Waitable {
 public:
  using PC = webrtc::PeerConnectionInterface;
  // Candidates go to this connection (a proxy), serialised and parsed again
  // as they would travel in a message.
  PC* peer = nullptr;
  std::vector<PC::IceConnectionState> iceStates;
  std::vector<PC::SignalingState> signalingStates;
  std::vector<std::string> addedStreams;
  std::vector<bool> candidateResults;
  int renegotiationNeeded = 0;
  bool iceComplete = false;

  void OnError() override {}
  void OnStateChange(StateType) override {}
  void OnSignalingChange(PC::SignalingState s) override { Change([&] { signalingStates.push_back(s); }); }
  void OnAddStream(webrtc::MediaStreamInterface* stream) override {
    Change([&] { addedStreams.push_back(stream->label()); });
  }
  void OnRemoveStream(webrtc::MediaStreamInterface*) override {}
  void OnRenegotiationNeeded() override { Change([&] { ++renegotiationNeeded; }); }
  void OnIceConnectionChange(PC::IceConnectionState s) override { Change([&] { iceStates.push_back(s); }); }
  void OnIceComplete() override { Change([&] { iceComplete = true; }); }
  // The candidate goes out as text and comes back through CreateIceCandidate with the same mid and
  // m-line index, so the peer receives what a signalling message would carry; a failed ASSERT here
  // only returns from this callback.
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string line;
    ASSERT_TRUE(candidate->ToString(&line));
    std::unique_ptr<webrtc::IceCandidateInterface> copy(
        webrtc::CreateIceCandidate(candidate->sdp_mid(), candidate->sdp_mline_index(), line));
    ASSERT_TRUE(copy);
    // A null peer records false, and AddIceCandidate runs outside the lock so the peer's work does
    // not hold this observer's mutex.
    bool ok = peer && peer->AddIceCandidate(copy.get());
    Change([&] { candidateResults.push_back(ok); });
  }
  bool WaitForIce(PC::IceConnectionState state, std::chrono::milliseconds timeout = 20s) {
    // Only the most recent state counts: a state that is passed through and replaced before the
    // waiter checks does not satisfy the wait.
    return WaitUntil([&] { return !iceStates.empty() && iceStates.back() == state; }, timeout);
  }
  PC::IceConnectionState LastIce() {
    // Gives kIceConnectionNew before any state was reported, for use in failure messages.
    return Read([&] { return iceStates.empty() ? PC::kIceConnectionNew : iceStates.back(); });
  }
};

// Both callbacks set done, so Wait also returns on failure; description then stays null and
// failureType and failureError carry the reason.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver, public Waitable {
 public:
  std::unique_ptr<webrtc::SessionDescriptionInterface> description;
  std::string failureType, failureError;
  bool done = false;
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    Change([&] {
      // reset takes ownership of the description passed in.
      description.reset(desc);
      done = true;
    });
  }
  void OnFailure(const std::string& type, const std::string& error) override {
    Change([&] {
      failureType = type;
      failureError = error;
      done = true;
    });
  }
  bool Wait() { return WaitUntil([&] { return done; }); }
};

class SetObserver : public webrtc::SetSessionDescriptionObserver, public Waitable {
 public:
  // success stays false on failure, and error stays empty on success.
  bool done = false, success = false;
  std::string error;
  void OnSuccess() override {
    Change([&] {
      done = true;
      success = true;
    });
  }
  void OnFailure(const std::string& e) override {
    Change([&] {
      done = true;
      error = e;
    });
  }
  bool Wait() { return WaitUntil([&] { return done; }); }
};

// Gives the connection a local stream of one audio track, as the session
// controller does. False when the connection refuses it.
inline bool AddLocalAudio(webrtc::PeerConnectionFactoryInterface* factory, webrtc::PeerConnectionInterface* pc,
                          const std::string& label = "stream_label", const std::string& track = "audio_label") {
  webrtc::FakeConstraints none;
  auto stream = factory->CreateLocalMediaStream(label);
  stream->AddTrack(factory->CreateAudioTrack(track, factory->CreateAudioSource(&none).get()).get());
  return pc->AddStream(stream.get(), nullptr);
}

// Creates an offer or an answer and sets it as the local description: its
// SDP text, or "" with the reason in *error.
inline std::string CreateAndSetLocal(webrtc::PeerConnectionInterface* pc, bool offer, std::string* error) {
  talk_base::scoped_refptr<talk_base::RefCountedObject<CreateObserver>> create(
      new talk_base::RefCountedObject<CreateObserver>());
  if (offer) {
    pc->CreateOffer(create.get(), nullptr);
  } else {
    pc->CreateAnswer(create.get(), nullptr);
  }
  // Fails both when the wait times out and when OnFailure ran, since either leaves description
  // null.
  if (!create->Wait() || !create->description) {
    *error = "not created: " + create->failureType + ": " + create->failureError;
    return {};
  }
  std::string sdp;
  // The SDP text is taken first because release below hands the description itself to the
  // connection.
  create->description->ToString(&sdp);
  talk_base::scoped_refptr<talk_base::RefCountedObject<SetObserver>> set(
      new talk_base::RefCountedObject<SetObserver>());
  // If the call itself returns false, the short-circuit skips waiting; otherwise the observer's
  // verdict decides.
  if (!pc->SetLocalDescription(set.get(), create->description.release()) || !set->Wait() || !set->success) {
    *error = "not set: " + set->error;
    return {};
  }
  return sdp;
}

// Applies SDP text as the remote description and waits for its outcome.
inline bool SetRemoteAndWait(webrtc::PeerConnectionInterface* pc, const std::string& type, const std::string& sdp) {
  webrtc::SessionDescriptionInterface* desc = webrtc::CreateSessionDescription(type, sdp);
  // A null result means the text did not parse, and no observer is involved.
  if (!desc) return false;
  talk_base::scoped_refptr<talk_base::RefCountedObject<SetObserver>> set(
      new talk_base::RefCountedObject<SetObserver>());
  return pc->SetRemoteDescription(set.get(), desc) && set->Wait() && set->success;
}

class ChannelRecorder : public cricket::ChannelManagerObserver, public Waitable {
 public:
  // threads is filled in the same Change as created, so index i of both refers to the same
  // notification.
  std::vector<std::pair<int, int>> created;  // (channel id, peer id)
  std::vector<talk_base::Thread*> threads;
  void OnChannelManagerChannelCreated(int channelId, int peerId) override {
    Change([&] {
      created.emplace_back(channelId, peerId);
      threads.push_back(talk_base::Thread::Current());
    });
  }
};

}  // namespace bm::test
