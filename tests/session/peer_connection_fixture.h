#pragma once
// Shared parts of the peer-connection tests: recording observers and a
// fixture with a factory on real signalling and worker threads whose media
// engine is the tests' own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kit/invoke.h"
#include "kit/thread.h"
#include "session/peer_connection_factory.h"
#include "test_media_engine.h"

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
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string line;
    ASSERT_TRUE(candidate->ToString(&line));
    std::unique_ptr<webrtc::IceCandidateInterface> copy(
        webrtc::CreateIceCandidate(candidate->sdp_mid(), candidate->sdp_mline_index(), line));
    ASSERT_TRUE(copy);
    bool ok = peer && peer->AddIceCandidate(copy.get());
    Change([&] { candidateResults.push_back(ok); });
  }
  bool WaitForIce(PC::IceConnectionState state, std::chrono::milliseconds timeout = 20s) {
    return WaitUntil([&] { return !iceStates.empty() && iceStates.back() == state; }, timeout);
  }
  PC::IceConnectionState LastIce() {
    return Read([&] { return iceStates.empty() ? PC::kIceConnectionNew : iceStates.back(); });
  }
};

class CreateObserver : public webrtc::CreateSessionDescriptionObserver, public Waitable {
 public:
  std::unique_ptr<webrtc::SessionDescriptionInterface> description;
  std::string failureType, failureError;
  bool done = false;
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    Change([&] {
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

class ChannelRecorder : public cricket::ChannelManagerObserver, public Waitable {
 public:
  std::vector<std::pair<int, int>> created;  // (channel id, peer id)
  std::vector<talk_base::Thread*> threads;
  void OnChannelManagerChannelCreated(int channelId, int peerId) override {
    Change([&] {
      created.emplace_back(channelId, peerId);
      threads.push_back(talk_base::Thread::Current());
    });
  }
};

class PeerConnectionFixture : public ::testing::Test {
 protected:
  using PC = webrtc::PeerConnectionInterface;

  void SetUp() override {
    TestMediaEngine::failCreate = false;
    TestMediaEngine::failInit = false;
    cricket::SetMediaEngineMaker([] { return std::make_unique<TestMediaEngine>(); });
    worker_.SetName("worker");
    signaling_.SetName("signaling");
    factory_ = webrtc::CreatePeerConnectionFactory(&worker_, &signaling_, nullptr, nullptr, nullptr);
    ASSERT_TRUE(factory_);
    factory_->channel_manager()->SetObserver(&channels_);
    loopback_ = webrtc::CreateDefaultPortAllocatorFactory({"127.0.0.1"}, true);
    constraints_.AddOptional(webrtc::MediaConstraintsInterface::kEnableDtlsSrtp, "true");
  }

  void TearDown() override {
    for (auto& pc : pcs_) {
      if (pc) pc->Close();
    }
    pcs_.clear();
    factory_ = nullptr;
    signaling_.Stop();
    worker_.Stop();
    cricket::SetMediaEngineMaker(nullptr);
  }

  PC* CreatePc(int peerId, RecordingObserver* observer) {
    auto pc = factory_->CreatePeerConnection(peerId, {}, &constraints_, loopback_.get(), nullptr, observer);
    pcs_.push_back(pc);
    return pc.get();
  }

  void AddAudio(PC* pc, const std::string& label = "stream_label", const std::string& track = "audio_label") {
    webrtc::FakeConstraints none;
    auto source = factory_->CreateAudioSource(&none);
    auto audio = factory_->CreateAudioTrack(track, source.get());
    auto stream = factory_->CreateLocalMediaStream(label);
    stream->AddTrack(audio.get());
    ASSERT_TRUE(pc->AddStream(stream.get(), nullptr));
  }

  // Creates a description and returns it as SDP text (the local copy is set
  // on the connection).
  std::string MakeAndSetLocal(PC* pc, bool offer) {
    talk_base::scoped_refptr<talk_base::RefCountedObject<CreateObserver>> create(
        new talk_base::RefCountedObject<CreateObserver>());
    if (offer) {
      pc->CreateOffer(create.get(), nullptr);
    } else {
      pc->CreateAnswer(create.get(), nullptr);
    }
    EXPECT_TRUE(create->Wait());
    if (!create->description) {
      ADD_FAILURE() << create->failureType << ": " << create->failureError;
      return {};
    }
    std::string sdp;
    create->description->ToString(&sdp);
    talk_base::scoped_refptr<talk_base::RefCountedObject<SetObserver>> set(
        new talk_base::RefCountedObject<SetObserver>());
    EXPECT_TRUE(pc->SetLocalDescription(set.get(), create->description.release()));
    EXPECT_TRUE(set->Wait());
    EXPECT_TRUE(set->success) << set->error;
    return sdp;
  }

  // Applies SDP text as the remote description; the observer's error text
  // when refused.
  bool SetRemote(PC* pc, const std::string& type, const std::string& sdp, std::string* error = nullptr) {
    webrtc::SessionDescriptionInterface* desc = webrtc::CreateSessionDescription(type, sdp);
    if (!desc) {
      if (error) *error = "parse";
      return false;
    }
    talk_base::scoped_refptr<talk_base::RefCountedObject<SetObserver>> set(
        new talk_base::RefCountedObject<SetObserver>());
    bool result = pc->SetRemoteDescription(set.get(), desc);
    EXPECT_TRUE(set->Wait());
    EXPECT_EQ(result, set->success);
    if (error) *error = set->error;
    return result;
  }

  talk_base::Thread worker_;
  talk_base::Thread signaling_;
  talk_base::scoped_refptr<webrtc::PeerConnectionFactory> factory_;
  talk_base::scoped_refptr<webrtc::PortAllocatorFactoryInterface> loopback_;
  webrtc::FakeConstraints constraints_;
  ChannelRecorder channels_;
  // Observers outlive the connections (closed in TearDown).
  RecordingObserver a_, b_;
  std::vector<talk_base::scoped_refptr<PC>> pcs_;
};

}  // namespace bm::test
