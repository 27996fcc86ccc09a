// End to end with a real browser: headless Chromium loads a test page from a
// loopback HTTP server; the page reads the version script and drives the
// bridge over new WebSocket("ws://127.0.0.1:PORT", "quvo-protocol").
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "bridge/websocket_interface.h"
#include "bridge_test_support.h"
#include "common/logging.h"
#include "common/utilities.h"
#include "tests/support/test_support.h"

namespace quvo::bridge {
namespace {

using namespace std::chrono_literals;
using bm::test::ChildProcess;
using bm::test::RecordingObserver;
using bm::test::TempDir;
using bm::test::WaitFor;

// Fixed install paths. The test skips itself when either one is not executable.
const char kChromium[] = "/usr/bin/chromium";
const char kPython[] = "/usr/bin/python3";

// The first script loads from the bridge's own port, and its globals zarnRichClientVersion and
// inSession are printed with console.log. On open, the page sends the seven login commands and
// then four JSON messages, the last one carrying 200 tracks so that a large frame has to pass
// intact. Incoming VOLLVL messages are skipped to keep the log small. CODES prints each code point
// in hex, so the test can check the encoding without depending on how the browser log shows
// characters.
std::string Page(int bridgePort) {
  std::string port = std::to_string(bridgePort);
  return R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script src="http://127.0.0.1:)" + port + R"(/"></script>
<script>
function codes(text) { return Array.from(text).map(c => c.codePointAt(0).toString(16)).join(" "); }
console.log("SCRIPT version=" + (typeof zarnRichClientVersion === "undefined" ? "missing" : zarnRichClientVersion) +
            " inSession=" + (typeof inSession === "undefined" ? "missing" : inSession));
const ws = new WebSocket("ws://127.0.0.1:)" + port + R"(", "quvo-protocol");
ws.onopen = () => {
  console.log("OPEN " + ws.protocol);
  for (const command of ["SIGSER:127.0.0.1:5000", "STNSER:stun:192.0.2.1", "TRNSER:turn:192.0.2.1",
                         "TRNCRD:credential", "TRNUSN:turn-user", "SESSID:browser-session", "USERID:21"]) {
    ws.send(command);
  }
  ws.send(JSON.stringify({type: "protocol", code: "BTDODT", message: {takeId: 3}}));
  ws.send(JSON.stringify({type: "protocol", code: "BTNWIN", message: {songId: 4}}));
  ws.send(JSON.stringify({type: "protocol", code: "BTDOUP", message: {remoteFileName: "Grüße", takeId: 5}}));
  const tracks = [];
  for (let i = 0; i < 200; ++i) tracks.push({track_clientUrl: "/songs/folder/track-" + i + ".opus", track_id: i, track_gain: 70});
  ws.send(JSON.stringify({type: "protocol", code: "BTEXIN", message: {songId: 9, tracks: tracks}}));
};
ws.onmessage = (event) => {
  if (event.data.startsWith("VOLLVL:")) return;
  console.log("RECV " + event.data.trim());
  console.log("CODES " + codes(event.data));
};
ws.onclose = (event) => console.log("CLOSED " + event.code);
</script></body></html>
)";
}

// Reads the whole file on each call, so it can be polled while the browser is still writing.
bool Contains(const std::string& path, const std::string& text) {
  return bm::test::ReadFile(path).find(text) != std::string::npos;
}

TEST(ChromiumTest, PageReadsTheScriptAndDrivesTheBridge) {
  if (::access(kChromium, X_OK) != 0 || ::access(kPython, X_OK) != 0) GTEST_SKIP() << "no chromium or python3";
  // Logging is turned on so the log record sent below is produced and forwarded to the page.
  quvo::logging::SetLoggingEnabled(true);
  TempDir site, profile, logs;
  // The Python server gets a fixed free port, while the bridge binds port 0 and reports its port
  // through port() after Start.
  int httpPort = bm::test::FreeTcpPort();
  std::string pageOrigin = "http://127.0.0.1:" + std::to_string(httpPort);

  RecordingObserver observer;
  talk_base::Thread thread;
  ASSERT_TRUE(thread.Start());
  WebSocketInterface bridge;
  bridge.RegisterObserver(&observer);
  WebSocketInterface::Options options;
  options.port = 0;
  // Only the page's own origin is allowed, and the page is served from exactly that origin.
  options.allowedOrigins = {pageOrigin};
  ASSERT_EQ(bridge.Start(options, &thread), 0);
  // From here on, log records are forwarded to the page through the bridge.
  quvo::logging::SetLogObserver(&bridge);

  // The page can only be written after Start, because it embeds bridge.port().
  ASSERT_TRUE(bm::test::WriteFile(site.path() + "/index.html", Page(bridge.port())));
  ChildProcess http;
  ASSERT_TRUE(http.Start({kPython, "-m", "http.server", "--bind", "127.0.0.1", "--directory", site.path(),
                          std::to_string(httpPort)}));
  // The browser must not start before the server answers, or its single page load would fail.
  ASSERT_TRUE(bm::test::WaitForTcpPort(httpPort, 10s));

  std::string browserLog = logs.path() + "/chromium.log";
  ChildProcess chromium;
  // Chromium's stderr, which carries the page's console.log lines, goes into browserLog. The
  // profile lives in a temporary directory.
  ASSERT_TRUE(chromium.Start({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                              "--no-first-run", "--disable-background-networking", "--disable-component-update",
                              "--disable-sync", "--user-data-dir=" + profile.path(), "--enable-logging=stderr",
                              "--v=0", pageOrigin + "/index.html"},
                             {}, browserLog));

  std::string version;
  quvo::utilities::GetClientVersion(version);
  // The script must report the same version as GetClientVersion, and inSession must still be false
  // when the script runs.
  EXPECT_TRUE(WaitFor([&] { return Contains(browserLog, "SCRIPT version=" + version + " inSession=false"); }, 15s))
      << bm::test::ReadFile(browserLog);
  ASSERT_TRUE(observer.WaitForCall("OnStartSession(0)", 1, 15s)) << bm::test::ReadFile(browserLog);
  // BTEXIN is the page's last message, so once it is seen, every earlier call is already in the
  // list read below.
  ASSERT_TRUE(WaitFor([&] { return observer.CountPrefix("OnAddBackingTracks(9,") == 1; }, 10s));
  // The commands sent in the same pass as the last login command are read
  // before the pass's login check; login and start come as one pair.
  auto calls = observer.Calls();
  // Gives the index of the first exact match, or calls.size() when there is none. The assertion
  // that follows guards that case.
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  size_t login = at("OnLoginDataAvailable(127.0.0.1,5000,21,browser-session)");
  ASSERT_LT(login + 1, calls.size());
  // The login data and the session start must be adjacent: nothing may be recorded between them.
  EXPECT_EQ(calls[login + 1], "OnStartSession(0)");
  EXPECT_EQ(observer.Count("OnStartSession(0)"), 1u);
  EXPECT_EQ(observer.Count("OnDeleteTake(3)"), 1u);
  // The page's UTF-8 file name, with ".opus" added by the bridge.
  EXPECT_EQ(observer.Count("OnUploadTrack(Gr\xC3\xBC\xC3\x9F" "e.opus,5)"), 1u);
  for (const auto& call : calls) {
    if (call.rfind("OnAddBackingTracks(9,", 0) == 0) {
      // The last of the 200 tracks is present, so the whole large message was read.
      EXPECT_NE(call.find("track-199.opus:gain=70:id=199"), std::string::npos);
    }
  }

  // Replies, notifications and log records reach the page intact.
  bridge.SendConsoleLog("Gr\xC3\xBC\xC3\x9F" "e \xE4");  // UTF-8 and a Latin-1 byte
  quvo::logging::Log(quvo::logging::Info, "Conductor::OnUploadTrack() - Track upload stated.", BTISUG);
  // BTISRD answers BTNWIN and BTISDW answers BTEXIN, both replies reaching the page.
  EXPECT_TRUE(WaitFor([&] { return Contains(browserLog, "RECV {\"code\":\"BTISRD\",\"message\":\"\",\"type\":\"protocol\"}"); }, 10s))
      << bm::test::ReadFile(browserLog);
  EXPECT_TRUE(WaitFor([&] { return Contains(browserLog, "RECV {\"code\":\"BTISDW\",\"message\":\"\",\"type\":\"protocol\"}"); }, 10s));
  // "CONLOG:Grüße ä" as code points.
  EXPECT_TRUE(WaitFor([&] { return Contains(browserLog, "CODES 43 4f 4e 4c 4f 47 3a 47 72 fc df 65 20 e4"); }, 10s))
      << bm::test::ReadFile(browserLog);
  // An Info log record reaches the page as a JSON message whose type is "info".
  EXPECT_TRUE(WaitFor([&] {
    return Contains(browserLog,
                    "RECV {\"code\":\"BTISUG\",\"message\":\"Conductor::OnUploadTrack() - Track upload stated.\","
                    "\"type\":\"info\"}");
  }, 10s));

  // The browser going away closes the page's connection: the session ends.
  chromium.Stop();
  ::kill(-chromium.pid(), SIGKILL);  // helpers the browser left in its process group
  // Closing the page's connection must end the session exactly once.
  EXPECT_TRUE(observer.WaitForCall("OnLeaveSession()", 1, 10s));
  EXPECT_EQ(observer.Count("OnLeaveSession()"), 1u);

  // The logger drops its pointer to the bridge before the bridge stops.
  quvo::logging::SetLogObserver(nullptr);
  bridge.Stop();
  thread.Stop();
  http.Stop();
  quvo::logging::SetLoggingEnabled(false);
}

}  // namespace
}  // namespace quvo::bridge
