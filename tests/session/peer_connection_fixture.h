#pragma once
// A fixture of the peer-connection tests: a factory on real signalling and
// worker threads whose media engine is the tests' own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kit/invoke.h"
#include "kit/thread.h"
#include "pc_observers.h"
#include "session/peer_connection_factory.h"
#include "test_media_engine.h"

namespace bm::test {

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
    ASSERT_TRUE(AddLocalAudio(factory_.get(), pc, label, track));
  }

  // Creates a description and returns it as SDP text (the local copy is set
  // on the connection).
  std::string MakeAndSetLocal(PC* pc, bool offer) {
    std::string error;
    std::string sdp = CreateAndSetLocal(pc, offer, &error);
    EXPECT_FALSE(sdp.empty()) << error;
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
