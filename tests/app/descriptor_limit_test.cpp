// A client process held to a low descriptor limit: it records and keeps take
// after take, as a long rehearsal does (every take kept in the mix holds a
// reader thread, and its file while it plays), is asked for uploads and a log
// report, and is joined by a peer. It must refuse what it cannot hold, tell
// the page, and keep running.
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <json/value.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/app/client_copy.h"
#include "tests/app/page_driver.h"
#include "tests/app/tracks_test_support.h"
#include "tests/signalling/test_signalling_server.h"

namespace {

using namespace std::chrono_literals;
using bm::test::ClientCopy;
using bm::test::PageDriver;

// Waits for the first JSON message with one of the codes; its code, or ""
// when none came in time.
std::string WaitForOneOf(PageDriver& page, std::initializer_list<const char*> codes,
                         std::chrono::milliseconds timeout = 10s) {
  std::string found;
  page.WaitUntil(
      [&](const std::vector<std::string>& messages) {
        for (const auto& text : messages) {
          auto json = bm::test::ParsePageJson(text);
          if (!json) continue;
          for (const char* code : codes) {
            if (json->code == code) {
              found = code;
              return true;
            }
          }
        }
        return false;
      },
      timeout);
  return found;
}

// Holds a client process to `free` descriptors more than it has open: its
// soft limit goes where the numbers left free below it are that many (the
// number of a closed descriptor is handed out again, so a count of the open
// ones alone does not tell). The hard limit stays above, so that the test can
// give it room again.
bool HoldToFreeDescriptors(ClientCopy& client, long free) {
  std::set<long> open;
  for (const std::string& name : bm::test::FilesIn("/proc/" + std::to_string(client.pid()) + "/fd")) {
    open.insert(std::stol(name));
  }
  if (open.empty()) return false;
  long limit = 0;  // the number past the last one left free
  for (long left = free;; ++limit) {
    if (!open.count(limit) && left-- == 0) break;
  }
  const rlimit held{static_cast<rlim_t>(limit), 1024};
  return prlimit(client.pid(), RLIMIT_NOFILE, &held, nullptr) == 0;
}

// A client in a session of its own on loopback, its page logged in and its
// card open.
struct SessionOfOne {
  explicit SessionOfOne(const std::string& tag,
                        bm::test::ClientCopyOptions options = bm::test::LoopbackSessionOptions())
      : client(tag, std::move(options)) {}
  void Start() {
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(client.Start()) << client.Output();
    ASSERT_TRUE(page.Connect(client.bridgePort()));
    ASSERT_TRUE(page.Login({"127.0.0.1", server.port(), "takes", 1}));
    ASSERT_TRUE(page.WaitForCode("ADINIS")) << client.Log();
  }
  bm::test::TestSignallingServer server;
  ClientCopy client;
  PageDriver page;
};

TEST(DescriptorLimitTest, AClientHeldTo256DescriptorsKeeps230TakesAndRuns) {
  SessionOfOne session("fd");
  ASSERT_NO_FATAL_FAILURE(session.Start());
  ClientCopy& a = session.client;
  PageDriver& page = session.page;
  // Soft and hard: the client raised its soft limit to the hard one at start.
  const rlimit limit{256, 256};
  ASSERT_EQ(prlimit(a.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::map<std::string, int> outcomes;
  for (int take = 1; take <= 230; ++take) {
    page.ClearReceived();
    ASSERT_TRUE(page.SendJson("BTDORE", Json::Value(Json::objectValue)));
    const std::string started = WaitForOneOf(page, {"BTISRS", "BTERES"});
    ASSERT_FALSE(started.empty()) << "take " << take << ": no answer to the start\n" << a.Output();
    ++outcomes[started];
    if (started == "BTISRS") {
      // The takes already kept play along: all of them, or none (refused).
      const std::string played = WaitForOneOf(page, {"BTISPL", "BTEPLS"});
      ASSERT_FALSE(played.empty()) << "take " << take << ": no answer to the play\n" << a.Output();
      ++outcomes[played];
    }
    std::this_thread::sleep_for(30ms);  // a few of the card's blocks
    ASSERT_TRUE(page.SendJson("BTDOST", Json::Value(Json::objectValue)));
    if (started == "BTISRS") {
      const std::string kept = WaitForOneOf(page, {"BTISCD", "BTGERR"});
      ASSERT_FALSE(kept.empty()) << "take " << take << ": neither converted nor refused\n" << a.Output();
      ++outcomes[kept];
    }
    ASSERT_TRUE(a.Running()) << "take " << take << "\n" << a.Output();
  }
  // The limit was met: the takes past it are in the mix but are refused
  // their reader, and the page heard of it (the play failed).
  EXPECT_GT(outcomes["BTEPLS"], 0);
  EXPECT_TRUE(a.LogHas("file descriptors are free")) << a.Log();
  // A play the page was told of played every take: none of their files
  // failed to open, unheard of, for want of descriptors.
  EXPECT_FALSE(a.LogHas("could not be opened"));
  EXPECT_TRUE(a.Running()) << a.Output();
  EXPECT_TRUE(a.TerminateCleanly()) << a.Output();
}

// Started with a soft limit below its hard one, the client raises it: the
// usual 1024 is met by a long session's takes and peers.
TEST(DescriptorLimitTest, TheClientRaisesItsSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 512u) << "the hard limit leaves nothing to raise";
  rlimit lowered = saved;
  lowered.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ClientCopy a("fdlimit");
  const bool started = a.Start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(started) << a.Output();
  const auto [soft, hard] = bm::test::OpenFileLimits("/proc/" + std::to_string(a.pid()) + "/limits");
  EXPECT_EQ(hard, std::to_string(saved.rlim_max));
  EXPECT_EQ(soft, hard);
  EXPECT_TRUE(a.TerminateCleanly()) << a.Output();
}

// A client held to a few descriptors more than it has open: what the page
// then asks for that would need a new thread (a take's reader, an upload's
// job) is refused and told, and the client runs on; with room again, it
// plays and uploads (the FTP server takes uploads: a refusal is the limit's).
TEST(DescriptorLimitTest, AtTheLimitAPlayAndAnUploadAreRefusedAndTold) {
  bm::test::TrackServer ftp({}, 0);  // no tracks, the folders uploads go to
  ASSERT_TRUE(ftp.ok()) << ftp.server().Log();
  bm::test::ClientCopyOptions options = bm::test::LoopbackSessionOptions();
  for (const auto& [key, value] : ftp.ClientSettings()) options.settings[key] = value;
  SessionOfOne session("fd0", std::move(options));
  ASSERT_NO_FATAL_FAILURE(session.Start());
  ClientCopy& a = session.client;
  PageDriver& page = session.page;
  ASSERT_TRUE(page.SendJson("BTDORE", Json::Value(Json::objectValue)));
  ASSERT_TRUE(page.WaitForCode("BTISPL"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(page.SendJson("BTDOST", Json::Value(Json::objectValue)));
  auto converted = page.WaitForCode("BTISCD");
  ASSERT_TRUE(converted) << a.Log();
  const int takeId = bm::test::ParseJsonText(converted->message)["takeId"].asInt();

  // Twelve: fewer than the 16 an upload's job wants free, yet room for its
  // thread, connections and file (without the refusal the upload goes
  // through), and for the pipe the sanitizers' runtime needs to check memory
  // (it halts the process when it cannot make one).
  ASSERT_TRUE(HoldToFreeDescriptors(a, 12));
  page.ClearReceived();
  // The take would get its reader now.
  ASSERT_TRUE(page.SendJson("BTDOPL", Json::Value(Json::objectValue)));
  EXPECT_EQ(WaitForOneOf(page, {"BTISPL", "BTEPLS"}), "BTEPLS") << a.Output();
  Json::Value upload;
  upload["remoteFileName"] = "at-the-limit";
  upload["takeId"] = takeId;
  ASSERT_TRUE(page.SendJson("BTDOUP", upload));
  EXPECT_EQ(WaitForOneOf(page, {"BTISUD", "BTGERR"}), "BTGERR") << a.Output();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(a.Running()) << a.Output();
  EXPECT_TRUE(a.LogHas("FileInput::StartReader() - Only ")) << a.Log();
  EXPECT_NE(a.Output().find("too few file descriptors are free"), std::string::npos) << a.Output();

  const rlimit roomy{1024, 1024};
  ASSERT_EQ(prlimit(a.pid(), RLIMIT_NOFILE, &roomy, nullptr), 0);
  page.ClearReceived();
  ASSERT_TRUE(page.SendJson("BTDOPL", Json::Value(Json::objectValue)));
  EXPECT_EQ(WaitForOneOf(page, {"BTISPL", "BTEPLS"}), "BTISPL") << a.Log();
  upload["remoteFileName"] = "with-room";
  ASSERT_TRUE(page.SendJson("BTDOUP", upload));
  EXPECT_EQ(WaitForOneOf(page, {"BTISUD", "BTGERR"}), "BTISUD") << a.Log();
  EXPECT_TRUE(a.TerminateCleanly()) << a.Output();
}

// The page's request for a log report with no descriptor free: the report's
// thread (made on the first request) would need one for its wake-up. It is
// refused with an error record instead of ending the process; with room
// again, the report is made.
TEST(DescriptorLimitTest, AtTheLimitALogReportIsRefusedAndTheClientRunsOn) {
  ClientCopy a("fdlog");
  ASSERT_TRUE(a.Start()) << a.Output();
  PageDriver page;
  ASSERT_TRUE(page.Connect(a.bridgePort()));
  // A command through the same call into the controller first (a peer that
  // is none): the undefined-behaviour sanitizer checks a call's dynamic type
  // once, with a pipe, which it cannot make at the limit.
  ASSERT_TRUE(page.SendCommand("CLSCON", "0"));
  ASSERT_TRUE(a.WaitForLog("Conductor::OnDisconnectFromPeer() - Peer ID: 0", 5s));
  ASSERT_TRUE(HoldToFreeDescriptors(a, 0));
  ASSERT_TRUE(page.SendCommand("LOGGER", "at the limit"));
  EXPECT_TRUE(a.WaitForLog("Conductor::OnSendLogReport() - Too few file descriptors are free", 5s))
      << a.Log() << a.Output();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(a.Running()) << a.Output();

  const rlimit roomy{1024, 1024};
  ASSERT_EQ(prlimit(a.pid(), RLIMIT_NOFILE, &roomy, nullptr), 0);
  ASSERT_TRUE(page.SendCommand("LOGGER", "with room"));
  EXPECT_TRUE(a.WaitForLog("Conductor::OnSendLogReport() - The log report was ")) << a.Log();
  EXPECT_TRUE(a.TerminateCleanly()) << a.Output();
}

// A peer joins while the client has room for a helper thread but not for an
// ICE agent: the connection is refused, and the page hears that the peer is
// not connected (as when ICE fails) instead of waiting for it.
TEST(DescriptorLimitTest, APeerThatJoinsWhenNoICEAgentCanBeMadeIsToldToThePage) {
  SessionOfOne session("fdpeer");
  ASSERT_NO_FATAL_FAILURE(session.Start());
  ClientCopy& a = session.client;
  ASSERT_TRUE(HoldToFreeDescriptors(a, 32));

  ClientCopy b("fdjoin", bm::test::LoopbackSessionOptions());
  ASSERT_TRUE(b.Start()) << b.Output();
  PageDriver pageB;
  ASSERT_TRUE(pageB.Connect(b.bridgePort()));
  ASSERT_TRUE(pageB.Login({"127.0.0.1", session.server.port(), "takes", 2}));
  // b signed in later: it offers to a, which cannot make the connection.
  EXPECT_EQ(session.page.WaitForText("CONNDN:", 1, 10s), "2") << a.Log();
  EXPECT_TRUE(a.LogHas("no ICE agent is made")) << a.Log();
  EXPECT_TRUE(session.page.Texts("CONNUP:").empty());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(a.Running()) << a.Output();
  EXPECT_TRUE(a.TerminateCleanly()) << a.Output();
  EXPECT_TRUE(b.TerminateCleanly()) << b.Output();
}

}  // namespace
