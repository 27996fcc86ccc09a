// Two client processes (copies of the program, each with its own folders,
// settings and the tests' sound driver), the tests' signalling server and a
// page driver per client, all on loopback: both sign in, offer and answer,
// reach ICE connected and DTLS, and each page learns that the other peer is
// connected; one page goes, its client leaves and the other page hears of
// it; a new login joins again; every process ends cleanly on SIGTERM.
#include <sys/resource.h>
#include <sys/wait.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/app/client_copy.h"
#include "tests/app/page_driver.h"
#include "tests/signalling/scripted_server.h"
#include "tests/signalling/test_signalling_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using bm::test::ClientCopy;
using bm::test::PageDriver;
using bm::test::PageLogin;

std::string IceConnected(int peerId) {
  return "Conductor::OnIceConnectionChange() - Peer ID: " + std::to_string(peerId) + ", new ICE state: connected.";
}

TEST(SessionEndToEndTest, TwoClientsConnectOneLeavesAndJoinsAgainAndBothEndCleanly) {
  bm::test::TestSignallingServer server;
  ASSERT_TRUE(server.Start());
  ClientCopy a("a", bm::test::LoopbackSessionOptions()), b("b", bm::test::LoopbackSessionOptions());
  ASSERT_TRUE(a.Start()) << a.Output();
  ASSERT_TRUE(b.Start()) << b.Output();

  // The service's page connects without any origin set up; another site's
  // page does not.
  PageDriver foreign;
  EXPECT_FALSE(foreign.Connect(a.bridgePort(), "https://elsewhere.example", 300ms));
  PageDriver pageA, pageB;
  ASSERT_TRUE(pageA.Connect(a.bridgePort()));
  ASSERT_TRUE(pageB.Connect(b.bridgePort()));
  ASSERT_TRUE(pageA.Login({"127.0.0.1", server.port(), "jam", 1}));
  // The sound card is up: driver and channel lists, then the device report.
  ASSERT_TRUE(pageA.WaitForCode("ADINIS")) << a.Log();
  EXPECT_TRUE(pageA.WaitForText("SCDVRS:"));
  EXPECT_TRUE(pageA.WaitForText("SCDCHN:"));
  ASSERT_TRUE(bm::test::WaitFor([&] { return server.Members("jam").count(1) == 1; }));
  ASSERT_TRUE(pageB.Login({"127.0.0.1", server.port(), "jam", 2}));
  // In a session the page gets the input level ten times a second; the
  // driver's tone on input 1 shows.
  ASSERT_TRUE(bm::test::WaitFor([&] { return pageA.InputLevelCount() >= 3; }));
  EXPECT_NE(pageA.LastInputLevels(), "0,0");
  EXPECT_NE(pageA.LastInputLevels().find(','), std::string::npos);

  // b signed in later: it offers, a answers; both get connected.
  auto upA = pageA.WaitForText("CONNUP:");
  auto upB = pageB.WaitForText("CONNUP:");
  ASSERT_TRUE(upA && upB) << a.Log() << b.Log();
  EXPECT_EQ(*upA, "2");
  EXPECT_EQ(*upB, "1");
  EXPECT_TRUE(pageA.WaitForText("CONLOG:" + IceConnected(2)));
  EXPECT_TRUE(pageB.WaitForText("CONLOG:" + IceConnected(1)));
  EXPECT_TRUE(a.WaitForLog("DTLS done as"));
  EXPECT_TRUE(b.WaitForLog("DTLS done as"));
  EXPECT_TRUE(pageB.WaitForText("CONLOG:Conductor::OnCreateSdpSuccess() - Type: offer, Peer ID: 1"));
  EXPECT_TRUE(pageA.WaitForText("CONLOG:Conductor::OnCreateSdpSuccess() - Type: answer, Peer ID: 2"));

  // b's page goes: b leaves the session, a's page hears of it.
  pageB.Close();
  EXPECT_TRUE(b.WaitForLog("Conductor::OnLeaveSession()"));
  auto down = pageA.WaitForText("CONNDN:");
  ASSERT_TRUE(down);
  EXPECT_EQ(*down, "2");

  // A new login of b joins again.
  ASSERT_TRUE(pageB.Connect(b.bridgePort()));
  ASSERT_TRUE(pageB.Login({"127.0.0.1", server.port(), "jam", 2}));
  EXPECT_TRUE(pageB.WaitForText("CONNUP:", 1)) << b.Log();
  EXPECT_TRUE(pageA.WaitForText("CONNUP:", 2)) << a.Log();
  EXPECT_EQ(pageA.Texts("CONNUP:"), (std::vector<std::string>{"2", "2"}));

  // No secret reached a page or a log file.
  for (auto* page : {&pageA, &pageB})
    for (const auto& message : page->Messages()) EXPECT_EQ(message.find("turn-secret"), std::string::npos) << message;
  for (auto* client : {&a, &b}) {
    std::string log = client->Log();
    EXPECT_EQ(log.find("turn-secret"), std::string::npos);
    for (size_t at = log.find("ice-pwd:"); at != std::string::npos; at = log.find("ice-pwd:", at + 1))
      EXPECT_EQ(log.compare(at, 16, "ice-pwd:[hidden]"), 0);
  }

  // Both end cleanly on SIGTERM, in a session with a connected peer.
  EXPECT_TRUE(a.TerminateCleanly()) << a.Output();
  EXPECT_TRUE(b.TerminateCleanly()) << b.Output();
  EXPECT_TRUE(a.LogHas("wWinMain() - Exited the main loop."));
  EXPECT_TRUE(b.LogHas("wWinMain() - Exited the main loop."));
}

// A client that is ended (SIGTERM, as the tray's Close) in a session signs
// out before it goes: the other page hears of it at once, not only when its
// ICE gives up many seconds later.
TEST(SessionEndToEndTest, AClientThatEndsSignsOutAndTheOtherPageHearsOfItAtOnce) {
  bm::test::TestSignallingServer server;
  ASSERT_TRUE(server.Start());
  ClientCopy a("a", bm::test::LoopbackSessionOptions()), b("b", bm::test::LoopbackSessionOptions());
  ASSERT_TRUE(a.Start()) << a.Output();
  ASSERT_TRUE(b.Start()) << b.Output();
  PageDriver pageA, pageB;
  ASSERT_TRUE(pageA.Connect(a.bridgePort()));
  ASSERT_TRUE(pageB.Connect(b.bridgePort()));
  ASSERT_TRUE(pageA.Login({"127.0.0.1", server.port(), "jam", 1}));
  ASSERT_TRUE(bm::test::WaitFor([&] { return server.Members("jam").count(1) == 1; }));
  ASSERT_TRUE(pageB.Login({"127.0.0.1", server.port(), "jam", 2}));
  ASSERT_TRUE(pageA.WaitForText("CONNUP:")) << a.Log();
  ASSERT_TRUE(pageB.WaitForText("CONNUP:")) << b.Log();
  EXPECT_TRUE(pageB.Texts("CONNDN:").empty());

  auto ended = std::async(std::launch::async, [&] { return a.TerminateCleanly(); });
  auto down = pageB.WaitForText("CONNDN:", 1, 2s);
  ASSERT_TRUE(down) << a.Log() << b.Log();
  EXPECT_EQ(*down, "1");
  EXPECT_TRUE(ended.get()) << a.Output();
  EXPECT_EQ(server.Members("jam"), std::set<int>{2});
  EXPECT_TRUE(a.LogHas("Conductor::SignOutBeforeExit()"));
  EXPECT_TRUE(b.TerminateCleanly()) << b.Output();
}

// Every record in the copy's current log files.
std::vector<std::string> LogRecords(const ClientCopy& copy) {
  std::vector<std::string> records;
  const std::filesystem::path folder = copy.dataHome() + "/brindlemoor/logging/current_log";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("[", 0) == 0) records.push_back(line);
    }
  }
  return records;
}

// A signalling server that announces 1100 peers, to a client whose process
// may hold 1024 descriptors (the usual desktop limit): the client keeps
// running, offers to as many peers as a session may have and leaves the
// rest with one record that counts them (not records for each, which would
// push the history out of the capped log folder), and ends cleanly.
TEST(SessionEndToEndTest, AThousandAnnouncedPeersAreCappedAndTheClientKeepsRunning) {
  std::string ids = "{\"ids\":[";
  for (int id = 2; id <= 1101; ++id) ids += (id == 2 ? "\"" : ",\"") + std::to_string(id) + "\"";
  ids += "]}";
  using Reply = bm::test::LoopbackHttpServer::Reply;
  bm::test::ScriptedServer server([&](const std::string& request) -> std::optional<Reply> {
    if (request.rfind("GET /connect", 0) == 0) return Reply{{bm::test::HttpOk(ids)}};
    if (request.rfind("POST /get", 0) == 0) return std::nullopt;  // nothing more comes
    return Reply{{bm::test::HttpOk("")}};
  });
  ASSERT_TRUE(server.Start());
  ClientCopy a("crowd", bm::test::LoopbackSessionOptions());
  ASSERT_TRUE(a.Start()) << a.Output();
  const rlimit limit{1024, 1024};
  ASSERT_EQ(prlimit(a.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  PageDriver page;
  ASSERT_TRUE(page.Connect(a.bridgePort()));
  ASSERT_TRUE(page.Login({"127.0.0.1", server.port(), "crowd", 1}));
  // Every announced peer was dealt with: the 1084 past the sixteenth in one
  // record.
  ASSERT_TRUE(a.WaitForLog("Conductor::OnSignedInToSignallingServer() - 1084 announced peers not connected: the "
                           "session has 16 peer connections, its most",
                           60s))
      << a.Output();
  // Offers went to the first sixteen only.
  std::set<std::string> offered;
  ASSERT_TRUE(bm::test::WaitFor(
      [&] {
        for (const auto& request : server.Requests()) {
          if (request.rfind("POST /send", 0) != 0 || request.find("offer") == std::string::npos) continue;
          size_t at = request.find("\"replyid\":\"");
          if (at != std::string::npos) offered.insert(request.substr(at + 11, request.find('"', at + 11) - at - 11));
        }
        return offered.size() >= 16;
      },
      60s));
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(a.Running()) << a.Output();
  EXPECT_EQ(offered.size(), 16u);
  for (int id = 2; id <= 17; ++id) EXPECT_EQ(offered.count(std::to_string(id)), 1u) << id;
  EXPECT_FALSE(a.LogHas("Peer ID: 18, new ICE gathering state"));
  // No record names a peer past the sixteen, and the whole log stays far
  // below a record per announced peer.
  const std::vector<std::string> records = LogRecords(a);
  const std::regex namesAPeer(R"((Peer ID:? |peer )(\d+))");
  size_t pastTheSixteen = 0, summaries = 0;
  for (const auto& record : records) {
    for (std::sregex_iterator it(record.begin(), record.end(), namesAPeer), end; it != end; ++it) {
      if (std::stoi((*it)[2].str()) > 17) {
        ++pastTheSixteen;
        break;
      }
    }
    summaries += record.find("announced peers not connected") != std::string::npos;
  }
  EXPECT_EQ(pastTheSixteen, 0u);
  EXPECT_EQ(summaries, 1u);
  EXPECT_LT(records.size(), 1100u);
  EXPECT_TRUE(a.TerminateCleanly()) << a.Output();
}

// The lines of a text as a reader that splits lines as Unicode does (as
// Python's str.splitlines) sees them: besides LF and CR, VT, FF, FS, GS, RS
// and, in UTF-8, NEL and the line and paragraph separators end a line.
std::vector<std::string> UnicodeLines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t end = 0;
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      end = 1;
    } else if (text.compare(i, 2, "\xc2\x85") == 0) {
      end = 2;
    } else if (text.compare(i, 3, "\xe2\x80\xa8") == 0 || text.compare(i, 3, "\xe2\x80\xa9") == 0) {
      end = 3;
    }
    if (end == 0) {
      lines.back() += text[i];
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    i += end - 1;
    lines.emplace_back();
  }
  return lines;
}

// Text from the page and from a peer that holds a line end and what looks
// like a record of the client's own: the log file keeps one record a line,
// however its reader splits lines, and no line of it is the forged record.
// A peer's candidate that holds bytes which are no UTF-8 (overlong forms of
// NEL, LF and U+2028, a surrogate, 0xff) leaves the log file valid UTF-8.
TEST(SessionEndToEndTest, OutsideTextCannotForgeALogRecord) {
  const std::string forged = "[2026-12-15 10:00:00.000000] [Error] [Thread: 1] forged by the ";
  const std::string notUtf8 = "\xe0\x82\x85" + forged + "overlong\xe0\x80\x8a\xf0\x82\x80\xa8 \xed\xa0\x80 \xff";
  using Reply = bm::test::LoopbackHttpServer::Reply;
  std::atomic<int> delivered{0};
  bm::test::ScriptedServer server([&](const std::string& request) -> std::optional<Reply> {
    if (request.rfind("GET /connect", 0) == 0) return Reply{{bm::test::HttpOk("{\"ids\":[\"2\"]}")}};
    if (request.rfind("POST /get", 0) == 0) {
      switch (delivered++) {
        case 0:
          return Reply{{bm::test::HttpOk("{\"id\":\"1\",\"replyid\":\"2\",\"message\":{\"sdpMid\":\"0\",\n" + forged +
                                         "peer\r\n}")}};
        case 1:
          return Reply{{bm::test::HttpOk(
              "{\"id\":\"1\",\"replyid\":\"2\",\"message\":{\"sdpMid\":\"0\",\"sdpMLineIndex\":0,\"candidate\":\"candidate:1 " +
              notUtf8 + "\"}}")}};
        default:
          return std::nullopt;
      }
    }
    return Reply{{bm::test::HttpOk("")}};
  });
  ASSERT_TRUE(server.Start());
  ClientCopy a("forge", bm::test::LoopbackSessionOptions());
  ASSERT_TRUE(a.Start()) << a.Output();
  PageDriver page;
  ASSERT_TRUE(page.Connect(a.bridgePort()));
  ASSERT_TRUE(page.SendCommand("TRNSER", "turn:x\n" + forged + "page"));
  // Line ends that only a Unicode reader sees: the line separator and NEL.
  ASSERT_TRUE(page.SendCommand("STNSER", "stun:x\xe2\x80\xa8" + forged + "page\xc2\x85" + forged + "page"));
  ASSERT_TRUE(page.Login({"127.0.0.1", server.port(), "forge", 1}));
  ASSERT_TRUE(a.WaitForLog("Conductor::OnMessageFromPeer() - peer 2, cannot parse JSON message")) << a.Log();
  ASSERT_TRUE(a.WaitForLog("Conductor::OnMessageFromPeer() - Candidate: ")) << a.Log();
  EXPECT_TRUE(a.TerminateCleanly()) << a.Output();

  const std::string log = a.Log();
  EXPECT_TRUE(g_utf8_validate(log.data(), static_cast<gssize>(log.size()), nullptr));
  std::vector<std::string> lines;
  for (const std::string& line : UnicodeLines(log)) {
    if (line.find("forged by the") != std::string::npos) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 4u) << log;
  EXPECT_NE(lines[0].find("Retrieved TRNSER: turn:x\\n" + forged + "page"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Retrieved STNSER: stun:x\\u2028" + forged + "page\\u0085" + forged + "page"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("cannot parse JSON message: '{\"sdpMid\":\"0\",\\n" + forged + "peer\\r\\n}'"),
            std::string::npos)
      << lines[2];
  // The candidate's own records, each on its line, the bytes written as
  // "\xHH".
  for (size_t i = 3; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("candidate:1 \\xe0\\x82\\x85" + forged +
                            "overlong\\xe0\\x80\\x8a\\xf0\\x82\\x80\\xa8 \\xed\\xa0\\x80 \\xff"),
              std::string::npos)
        << lines[i];
  }
}

// What any local process sends the bridge reaches the terminal the client
// was started from as the log file would hold it: the page's texts that the
// client echoes and the handshake's headers that it prints bring no escape
// sequence (a new title, a cleared screen, a colour) and no line that looks
// like a record of the client's own.
TEST(SessionEndToEndTest, OutsideTextReachesTheTerminalEscaped) {
  const std::string forged = "[2026-12-15 10:00:00.000000] [Error] [Thread: 1] forged";
  ClientCopy a("terminal");
  ASSERT_TRUE(a.Start()) << a.Output();
  PageDriver page;
  ASSERT_TRUE(page.Connect(a.bridgePort()));
  ASSERT_TRUE(page.SendRaw("\x1b]0;title\x07\x1b[2J\x1b[31mred"));
  ASSERT_TRUE(page.SendRaw("XXXXXX:{\n" + forged + " by the page"));
  const bm::test::RawReply reply = bm::test::HttpExchange(
      a.bridgePort(),
      "GET / HTTP/1.1\r\nHost: \x1b]0;host\x07\r\nOrigin: http://x\x1b[2J\x07\r\n"
      "User-Agent: \x1b[31m\x07" "agent\r\n\r\n",
      5s);
  EXPECT_NE(reply.bytes.find("200 OK"), std::string::npos) << reply.bytes;
  ASSERT_TRUE(a.WaitForLog("Invalid message: XXXXXX")) << a.Log();
  EXPECT_TRUE(a.TerminateCleanly()) << a.Output();

  const std::string output = a.Output();
  EXPECT_EQ(output.find_first_of("\x1b\x07"), std::string::npos) << output;
  EXPECT_NE(output.find("\\x1b]0;title\\x07\\x1b[2J\\x1b[31mred\n"), std::string::npos) << output;
  EXPECT_NE(output.find("XXXXXX:{\\n" + forged + " by the page\n"), std::string::npos) << output;
  EXPECT_NE(output.find(" = \\x1b[31m\\x07agent\n"), std::string::npos) << output;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind(forged, 0), 0u) << line;
}

}  // namespace
