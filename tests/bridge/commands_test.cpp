// The page's text commands and JSON messages, handed to ReadQuvoMessage as the
// receive callback does, each with the observer calls, log records, replies
// and login record it must produce.
#include <gtest/gtest.h>

#include "bridge/text_formats.h"
#include "bridge/websocket_interface.h"
#include "bridge_test_support.h"
#include "common/logging.h"

namespace quvo::bridge {
namespace {

using bm::test::CapturedLog;
using bm::test::RecordingObserver;

// Expected record prefixes. Each case appends the rest of its text.
const std::string kRead = "Info|WebSocketInterface::ReadQuvoMessage() - Retrieved ";
const std::string kError = "Error|WebSocketInterface::ReadQuvoMessage - code: ";
const std::string kInvalid = "Warning|WebSocketInterface::ReadQuvoMessage() - Invalid message: ";
const std::string kCannotParse = "Warning|WebSocketInterface::ReadJSONQuvoMessage() - cannot parse JSON message: '";
// What LoginSummary gives for an untouched record: empty texts, with port and userId both -1.
const std::string kDefaultLogin = "|-1||||||-1";

// Field order: host, port, STUN, TURN, credential, TURN user, session id, user id.
std::string LoginSummary(const LoginData& l) {
  return l.host + "|" + std::to_string(l.port) + "|" + l.stunServer + "|" + l.turnServer + "|" + l.turnCredential +
         "|" + l.turnUserName + "|" + l.sessionId + "|" + std::to_string(l.userId);
}

// The bridge's replies write their keys as code, message, type, with an empty message and a
// trailing newline.
std::string Reply(const std::string& code) {
  return "{\"code\":\"" + code + "\",\"message\":\"\",\"type\":\"protocol\"}\n";
}

// Builds an incoming message whose key order differs from the replies, with message inserted as
// raw JSON.
std::string Json(const std::string& code, const std::string& message) {
  return "{\"type\":\"protocol\",\"code\":\"" + code + "\",\"message\":" + message + "}";
}

// Filled positionally. Fields left out expect no calls, no replies and the default login, and
// check no records at all.
struct Case {
  std::string name;
  std::string input;
  std::vector<std::string> calls = {};
  std::vector<std::string> records = {};  // each must be written
  std::vector<std::string> replies = {};  // exactly these are queued for the page
  std::string login = kDefaultLogin;
  std::vector<std::string> absent = {};  // no record may contain these
};

class CommandsTest : public ::testing::Test {
 protected:
  // Logging is turned on so that the expected records get written at all.
  void SetUp() override { quvo::logging::SetLoggingEnabled(true); }
  // Restores the Info minimum, because LogSeverityCommand leaves another one behind.
  void TearDown() override {
    quvo::logging::SetLoggingEnabled(false);
    quvo::logging::SetMinimumSeverity(quvo::logging::Info);
  }

  // Each case gets a fresh log capture, observer and bridge, so neither state nor records carry
  // over from one case to the next.
  void Run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      CapturedLog log;
      RecordingObserver observer;
      WebSocketInterface bridge;
      bridge.RegisterObserver(&observer);
      // Calls the receive path directly. No socket or thread is involved, so every effect is
      // present when the call returns.
      bridge.ReadQuvoMessage(c.input);
      EXPECT_EQ(observer.Calls(), c.calls);
      for (const auto& record : c.records) EXPECT_TRUE(log.Has(record)) << "missing record: " << record;
      for (const auto& text : c.absent) EXPECT_FALSE(log.AnyContains(text)) << "unexpected: " << text;
      std::vector<std::string> replies;
      // Drains the whole queue, so the comparison covers every message queued by the case and not
      // just the first.
      for (std::string out; bridge.PopQueuedMessage(&out);) replies.push_back(out);
      EXPECT_EQ(replies, c.replies);
      // Comparing the full summary also proves that the command touched no other login field.
      EXPECT_EQ(LoginSummary(bridge.login()), c.login);
    }
  }
};

// A command is six characters, then any one separator character, then its value. This is why
// "SIGSERxsig.example:77" still sets the host and port.
TEST_F(CommandsTest, TextCommands) {
  // The Retrieved and Invalid records show the first six characters, then ": ", then the text from
  // index 7. For example "hello world!" becomes "hello : orld!". The 9 in the UTF-8 case is the
  // byte length of the seven-byte prefix plus its two bad bytes. A huge user id saturates at
  // 2147483647, and one without digits reads as 0.
  Run({
      {"sigser with port", "SIGSER:sig.example:5000", {}, {kRead + "SIGSER: sig.example:5000"}, {},
       "sig.example|5000||||||-1"},
      {"sigser without port", "SIGSER:sig.example", {}, {}, {}, "sig.example|0||||||-1"},
      {"sigser other separator", "SIGSERxsig.example:77", {}, {}, {}, "sig.example|77||||||-1"},
      {"stun", "STNSER:stun:192.0.2.1:3478", {}, {}, {}, "|-1|stun:192.0.2.1:3478|||||-1"},
      {"turn", "TRNSER:turn:192.0.2.1", {}, {}, {}, "|-1||turn:192.0.2.1||||-1"},
      {"turn credential is not logged", "TRNCRD:s3cr3t-value", {}, {kRead + "TRNCRD: "}, {},
       "|-1|||s3cr3t-value|||-1", {"s3cr3t-value"}},
      {"turn user", "TRNUSN:alice", {}, {}, {}, "|-1||||alice||-1"},
      {"session id", "SESSID:abc-123", {}, {}, {}, "|-1|||||abc-123|-1"},
      {"user id", "USERID:42", {}, {kRead + "USERID: 42"}, {}, "|-1||||||42"},
      {"user id huge saturates", "USERID:99999999999", {}, {}, {}, "|-1||||||2147483647"},
      {"user id no digits", "USERID:abc", {}, {}, {}, "|-1||||||0"},
      {"peer volume", "VOLCHU:45,7", {"OnSetPeerVolume(45,7)"}},
      {"peer volume without comma", "VOLCHU:30", {"OnSetPeerVolume(30,30)"}},
      // A volume that is no number is refused (it would read as 0); the
      // range is the controller's to enforce.
      {"peer volume not a number", "VOLCHU:x,7", {},
       {"Error|WebSocketInterface::ReadQuvoMessage() - VOLCHU: the volume is not a number: 'x,7'"}},
      {"peer volume empty", "VOLCHU:,7", {}, {}},
      {"peer volume out of range passes", "VOLCHU:500,7", {"OnSetPeerVolume(500,7)"}},
      {"local monitor volume not a number", "VOLCHL:loud", {},
       {"Error|WebSocketInterface::ReadQuvoMessage() - VOLCHL: the volume is not a number: 'loud'"}, {},
       kDefaultLogin, {"Retrieved"}},
      {"local monitor volume negative passes", "VOLCHL:-5", {"OnSetLocalMonitorVolume(-5)"}, {}, {},
       kDefaultLogin, {"Retrieved"}},
      {"local monitor volume writes no record", "VOLCHL:99", {"OnSetLocalMonitorVolume(99)"}, {}, {},
       kDefaultLogin, {"Retrieved"}},
      {"termin", "TERMIN:now", {}, {kRead + "TERMIN: now"}, {}, kDefaultLogin, {"Invalid message"}},
      {"driver", "SETDVR:2", {"OnDriverSelected(2)"}},
      {"channels two numbers", "SETCHN:0,1", {"OnSoundcardChannelsSelected(0,1,0,0)"}},
      {"channels four numbers", "SETCHN:1,2,3,4", {"OnSoundcardChannelsSelected(1,2,3,4)"}},
      {"log report writes no record", "LOGGER:page asked", {"OnSendLogReport(,-1,page asked)"}, {}, {},
       kDefaultLogin, {"Retrieved"}},
      {"control panel alone", "CPANEL", {"OnShowDriverControlPanel()"}},
      {"control panel with colon", "CPANEL:", {"OnShowDriverControlPanel()"}},
      {"close connection", "CLSCON:12", {"OnDisconnectFromPeer(12)"}},
      {"zarrec start", "ZARREC:START", {}, {}, {}, kDefaultLogin, {"Invalid message"}},
      {"zarrec stop", "ZARREC:STOP", {}, {}, {}, kDefaultLogin, {"Invalid message"}},
      {"zarrec other goes to json", "ZARREC:PAUSE", {},
       {kRead + "ZARREC: PAUSE", kCannotParse + "ZARREC:PAUSE'", kInvalid + "ZARREC: PAUSE"}},
      {"lower-case command is no command", "sigser:h:1", {}, {kInvalid + "sigser: h:1"}},
      {"too short", "abc", {},
       {"Warning|WebSocketInterface::ReadQuvoMessage() - Invalid message written to the WebsocketInterface: abc"},
       {}, kDefaultLogin, {"Retrieved"}},
      {"neither command nor json", "hello world!", {},
       {kRead + "hello : orld!", kCannotParse + "hello world!'", kInvalid + "hello : orld!"}},
      {"invalid utf-8 is dropped", "SESSID:\xFF\xFE", {},
       {"Warning|WebSocketInterface::ReadQuvoMessage() - Message dropped: not valid UTF-8 (9 bytes)"}, {},
       kDefaultLogin, {"Retrieved"}},
      {"utf-8 value kept", "SESSID:Gr\xC3\xBC\xC3\x9F" "e", {}, {}, {}, "|-1|||||Gr\xC3\xBC\xC3\x9F" "e|-1"},
  });
}

// Ids must be JSON numbers with a whole value that fits 32 bits. 3.0 passes, while 3.5,
// 4294967296, text, true and null are all refused. A volume must fit a float: false passes as 0,
// while 1e300 and text are refused.
TEST_F(CommandsTest, JsonMessages) {
  // The second track has no track_id, so it is skipped with an error. The third has no gain and
  // gets 1. The leading "/" of each url is dropped, so "/songs/a.opus" is stored as
  // "songs/a.opus".
  const std::string tracks =
      "{\"songId\":12,\"tracks\":["
      "{\"track_clientUrl\":\"/songs/a.opus\",\"track_id\":1,\"track_gain\":80},"
      "{\"track_clientUrl\":\"/songs/b.opus\"},"
      "{\"track_clientUrl\":\"/songs/c.opus\",\"track_id\":3}]}";
  // BTNWIN answers BTISRD and BTEXIN answers BTISDW, even when some of the tracks are refused. A
  // refused songId gives no reply. Broken or too deeply nested JSON is logged in full between
  // quotes.
  Run({
      {"delete take", Json("BTDODT", "{\"takeId\":3}"), {"OnDeleteTake(3)"}},
      {"delete take whole real", Json("BTDODT", "{\"takeId\":3.0}"), {"OnDeleteTake(3)"}},
      {"delete take as text", Json("BTDODT", "{\"takeId\":\"3\"}"), {},
       {kError + "SONG_DELETE_TAKE - Bad or missing takeId"}},
      {"delete take fraction", Json("BTDODT", "{\"takeId\":3.5}"), {},
       {kError + "SONG_DELETE_TAKE - Bad or missing takeId"}},
      {"delete take beyond 32 bits", Json("BTDODT", "{\"takeId\":4294967296}"), {},
       {kError + "SONG_DELETE_TAKE - Bad or missing takeId"}},
      {"delete take huge", Json("BTDODT", "{\"takeId\":1e300}"), {},
       {kError + "SONG_DELETE_TAKE - Bad or missing takeId"}},
      {"delete take true counts as missing", Json("BTDODT", "{\"takeId\":true}"), {},
       {kError + "SONG_DELETE_TAKE - Bad or missing takeId"}},
      {"delete take null", Json("BTDODT", "{\"takeId\":null}"), {},
       {kError + "SONG_DELETE_TAKE - Bad or missing takeId"}},
      {"delete take message is text", Json("BTDODT", "\"takeId\""), {},
       {kError + "SONG_DELETE_TAKE - Bad or missing takeId"}},
      {"delete take without message", "{\"type\":\"protocol\",\"code\":\"BTDODT\"}", {},
       {kError + "SONG_DELETE_TAKE - Bad or missing takeId"}},
      {"new song", Json("BTNWIN", "{\"songId\":4}"), {}, {}, {Reply("BTISRD")}},
      {"new song bad id", Json("BTNWIN", "{\"songId\":\"4\"}"), {},
       {kError + "SONG_NEW_INFO - Bad or missing songId"}},
      {"play", Json("BTDOPL", "{}"), {"OnPlayTracks()"}},
      {"stop without message", "{\"type\":\"protocol\",\"code\":\"BTDOST\"}", {"OnStopTracks()"}},
      {"record", Json("BTDORE", "null"), {"OnRecordTrack()"}},
      {"reset device", Json("ADORST", "{\"extra\":1}"), {"OnResetAudioDevice()"}},
      {"upload", Json("BTDOUP", "{\"remoteFileName\":\"take7\",\"takeId\":2}"), {"OnUploadTrack(take7.opus,2)"}},
      {"upload utf-8 name", Json("BTDOUP", "{\"remoteFileName\":\"Gr\xC3\xBC\xC3\x9F" "e\",\"takeId\":1}"),
       {"OnUploadTrack(Gr\xC3\xBC\xC3\x9F" "e.opus,1)"}},
      {"upload without name", Json("BTDOUP", "{\"takeId\":2}"), {},
       {kError + "SONG_UPLOAD_TAKE - Bad or missing remoteFileName"}},
      {"upload name is a number", Json("BTDOUP", "{\"remoteFileName\":7,\"takeId\":2}"), {},
       {kError + "SONG_UPLOAD_TAKE - Bad or missing remoteFileName"}},
      {"upload without take", Json("BTDOUP", "{\"remoteFileName\":\"take7\"}"), {},
       {kError + "SONG_UPLOAD_TAKE - Bad or missing takeId"}},
      {"track volume", Json("BTSTVL", "{\"inputId\":100001,\"volume\":0.5}"), {"OnSetTrackVolume(100001,0.5)"}},
      {"track volume integer", Json("BTSTVL", "{\"inputId\":100001,\"volume\":1}"), {"OnSetTrackVolume(100001,1)"}},
      {"track volume false", Json("BTSTVL", "{\"inputId\":100001,\"volume\":false}"), {"OnSetTrackVolume(100001,0)"}},
      {"track volume as text", Json("BTSTVL", "{\"inputId\":100001,\"volume\":\"0.5\"}"), {},
       {kError + "TRACK_SET_VOLUME - Bad or missing volume"}},
      {"track volume array", Json("BTSTVL", "{\"inputId\":100001,\"volume\":[1]}"), {},
       {kError + "TRACK_SET_VOLUME - Bad or missing volume"}},
      {"track volume beyond float", Json("BTSTVL", "{\"inputId\":100001,\"volume\":1e300}"), {},
       {kError + "TRACK_SET_VOLUME - Bad or missing volume"}},
      {"track volume missing", Json("BTSTVL", "{\"inputId\":100001}"), {},
       {kError + "TRACK_SET_VOLUME - Bad or missing volume"}},
      {"track volume without input", Json("BTSTVL", "{\"volume\":0.5}"), {},
       {kError + "TRACK_SET_VOLUME - Bad or missing inputId"}},
      {"removed from mix", Json("TRCRFM", "{\"clientInputId\":100002}"), {"OnTrackRemovedFromMix(100002)"}},
      {"removed from mix missing", Json("TRCRFM", "{}"), {},
       {kError + "TRACK_REMOVED_FROM_MIX - Bad or missing clientInputId"}},
      {"existing song", Json("BTEXIN", tracks),
       {"OnAddBackingTracks(12,[songs/a.opus:songs/a.opus:gain=80:id=1;songs/c.opus:songs/c.opus:gain=1:id=3])"},
       {kError + "SONG_EXISTING_INFO - Bad or missing track_id"}, {Reply("BTISDW")}},
      {"existing song duplicate url keeps the first",
       Json("BTEXIN", "{\"songId\":1,\"tracks\":[{\"track_clientUrl\":\"/x\",\"track_id\":1},"
                      "{\"track_clientUrl\":\"/x\",\"track_id\":2}]}"),
       {"OnAddBackingTracks(1,[x:x:gain=1:id=1])"}, {}, {Reply("BTISDW")}},
      {"existing song bad url", Json("BTEXIN", "{\"songId\":1,\"tracks\":[{\"track_clientUrl\":5,\"track_id\":1},7]}"),
       {"OnAddBackingTracks(1,[])"}, {kError + "SONG_EXISTING_INFO - Bad or Missing track_clientUrl"},
       {Reply("BTISDW")}},
      {"existing song one-character url", Json("BTEXIN", "{\"songId\":1,\"tracks\":[{\"track_clientUrl\":\"/\",\"track_id\":1}]}"),
       {"OnAddBackingTracks(1,[::gain=1:id=1])"}, {}, {Reply("BTISDW")}},
      {"existing song without tracks", Json("BTEXIN", "{\"songId\":5}"), {"OnAddBackingTracks(5,[])"}, {},
       {Reply("BTISDW")}},
      {"existing song message array", Json("BTEXIN", "[1,2]"), {"OnAddBackingTracks(1,[])"}, {}, {Reply("BTISDW")}},
      {"existing song bad song id", Json("BTEXIN", "{\"songId\":\"x\",\"tracks\":[]}"), {},
       {kError + "SONG_EXISTING_INFO - Bad songId"}},
      {"existing song huge song id", Json("BTEXIN", "{\"songId\":1e30,\"tracks\":[]}"), {},
       {kError + "SONG_EXISTING_INFO - Bad songId"}},
      {"existing song bad gain",
       Json("BTEXIN", "{\"songId\":1,\"tracks\":[{\"track_clientUrl\":\"/a\",\"track_id\":1,\"track_gain\":{}}]}"),
       {"OnAddBackingTracks(1,[])"}, {kError + "SONG_EXISTING_INFO - Bad track_gain"}, {Reply("BTISDW")}},
      {"unknown code", Json("XXXXXX", "{}"), {}, {}, {}, kDefaultLogin, {"Invalid message"}},
      {"code as number is text", "{\"type\":1,\"code\":5}", {}, {}, {}, kDefaultLogin, {"Invalid message"}},
      {"missing type", "{\"code\":\"BTDOPL\"}", {}, {kInvalid + "{\"code: :\"BTDOPL\"}"}, {}, kDefaultLogin,
       {"cannot parse"}},
      {"type true counts as missing", "{\"type\":true,\"code\":\"BTDOPL\"}", {}, {kInvalid + "{\"type: :true,\"code\":\"BTDOPL\"}"}},
      {"code is an object", "{\"type\":\"p\",\"code\":{\"a\":1}}", {}, {kInvalid + "{\"type: :\"p\",\"code\":{\"a\":1}}"}},
      {"root is an array", "[\"BTDOPL\",1,2]", {}, {kInvalid + "[\"BTDO: L\",1,2]"}},
      {"comments allowed", "{\"type\":\"p\", /* note */ \"code\":\"BTDOPL\"}", {"OnPlayTracks()"}},
      {"cut json", "{\"type\":\"p\",\"code\":\"BTDO", {}, {kCannotParse + "{\"type\":\"p\",\"code\":\"BTDO'"}},
      {"deeply nested", "{\"type\":" + std::string(5000, '['), {},
       {kCannotParse + "{\"type\":" + std::string(5000, '[') + "'"}},
  });
}

// Every login field is filled by its own command in whatever order they arrive, and the record
// counts as complete only once all of them are set.
TEST_F(CommandsTest, LoginCommandsFillTheRecordInAnyOrder) {
  CapturedLog log;
  WebSocketInterface bridge;
  for (const char* m : {"USERID:7", "SESSID:s-1", "TRNUSN:u", "TRNCRD:c", "TRNSER:t", "STNSER:s"}) {
    bridge.ReadQuvoMessage(m);
    // Each of the first six commands leaves the record incomplete.
    EXPECT_FALSE(IsLoginDataComplete(bridge.login())) << m;
  }
  bridge.ReadQuvoMessage("SIGSER:127.0.0.1:5000");
  EXPECT_TRUE(IsLoginDataComplete(bridge.login()));
  // SIGSER, coming last, completes the record and sets both host and port.
  EXPECT_EQ(LoginSummary(bridge.login()), "127.0.0.1|5000|s|t|c|u|s-1|7");
}

// Only lower-case names change the minimum, and an empty name gives Warning. The cases share one
// bridge and run in order, so "INFO" expects Error only because "error" came before it.
TEST_F(CommandsTest, LogSeverityCommand) {
  WebSocketInterface bridge;
  struct Case {
    const char* input;
    quvo::logging::severity expected;
  } cases[] = {
      {"LOGSEV:error", quvo::logging::Error}, {"LOGSEV:INFO", quvo::logging::Error},  // unchanged
      {"LOGSEV:info", quvo::logging::Info},   {"LOGSEV:none", quvo::logging::None},
      {"LOGSEV:all", quvo::logging::All},     {"LOGSEV:debug", quvo::logging::Debug},
      {"LOGSEV:warning", quvo::logging::Warning}, {"LOGSEV:", quvo::logging::Warning},
  };
  for (const auto& c : cases) {
    bridge.ReadQuvoMessage(c.input);
    EXPECT_EQ(quvo::logging::MinimumSeverity(), c.expected) << c.input;
  }
}

// LOGGER takes the session and user from the login record. Without them the report carries "" and
// -1, as in the text cases.
TEST_F(CommandsTest, LogReportCarriesTheLoginsSessionAndUser) {
  RecordingObserver observer;
  WebSocketInterface bridge;
  bridge.RegisterObserver(&observer);
  bridge.ReadQuvoMessage("SESSID:sess-9");
  bridge.ReadQuvoMessage("USERID:31");
  bridge.ReadQuvoMessage("LOGGER:crashed");
  EXPECT_EQ(observer.Calls(), std::vector<std::string>{"OnSendLogReport(sess-9,31,crashed)"});
}

// The logger's observer: every record but FILLOG reaches the page as a JSON
// log message whose type follows the severity.
TEST_F(CommandsTest, LogRecordsBecomeJsonLogMessages) {
  using namespace quvo::logging;
  WebSocketInterface bridge;
  // Log calls now queue on this bridge. This is undone at the end of the test, before the bridge
  // goes away.
  SetLogObserver(&bridge);
  struct Case {
    severity level;
    std::string code;
    std::string expected;  // "" when nothing is forwarded
  } cases[] = {
      {Info, BTISUG, "{\"code\":\"BTISUG\",\"message\":\"text\",\"type\":\"info\"}\n"},
      {Warning, SCHNCN, "{\"code\":\"SCHNCN\",\"message\":\"text\",\"type\":\"warning\"}\n"},
      {Error, BTEPLS, "{\"code\":\"BTEPLS\",\"message\":\"text\",\"type\":\"error\"}\n"},
      {Error, CNSLOG, "{\"code\":\"CNSLOG\",\"message\":\"text\",\"type\":\"console\"}\n"},
      {None, BTISST, "{\"code\":\"BTISST\",\"message\":\"text\",\"type\":\"info\"}\n"},
      {Debug, BTISRS, "{\"code\":\"BTISRS\",\"message\":\"text\",\"type\":\"info\"}\n"},
      {Error, FILLOG, ""},
  };
  // Each message is popped right after its Log call, so the queue never holds more than one.
  // Severities other than Warning and Error give "info", CNSLOG always gives "console", and FILLOG
  // is never forwarded.
  for (const auto& c : cases) {
    Log(c.level, "text", c.code);
    std::string out;
    if (c.expected.empty()) {
      // Streams the unexpected message if one was queued.
      EXPECT_FALSE(bridge.PopQueuedMessage(&out)) << out;
    } else {
      ASSERT_TRUE(bridge.PopQueuedMessage(&out)) << c.code;
      EXPECT_EQ(out, c.expected);
    }
  }
  // Latin-1 text and quotes still give valid JSON in UTF-8.
  Log(Info, "K\xF6ln \"quoted\"", BTISUG);
  std::string out;
  ASSERT_TRUE(bridge.PopQueuedMessage(&out));
  // The Latin-1 byte becomes two UTF-8 bytes and the quotes are escaped.
  EXPECT_EQ(out, "{\"code\":\"BTISUG\",\"message\":\"K\xC3\xB6ln \\\"quoted\\\"\",\"type\":\"info\"}\n");
  SetLogObserver(nullptr);
}

// Text senders queue "CODE:payload" with no newline added, while JSON senders end with "\n". The
// input levels come from the observer's GetInputLevels. A Latin-1 byte in the signalling error is
// re-encoded as UTF-8. SendJSONMessage embeds its payload as an escaped string, not as a nested
// object.
TEST_F(CommandsTest, SendersQueueTheirTexts) {
  RecordingObserver observer;
  observer.levelFirst = 12;
  observer.levelSecond = 34;
  WebSocketInterface bridge;
  bridge.RegisterObserver(&observer);
  bridge.SendConsoleLog("Already in session.\n");
  bridge.SendPeerConnected(5);
  bridge.SendPeerDisconnected(6);
  bridge.SendSignallingError("Failed to connect to h\xE4");
  bridge.SendInputLevels();
  bridge.SendDriverNames(0, {{"JACK", true}});
  bridge.SendChannelNames({{0, "in"}}, {{0, "out"}});
  bridge.SendJSONMessage("protocol", "BTISUD", "{\"takeId\":3}");
  std::vector<std::string> got;
  for (std::string out; bridge.PopQueuedMessage(&out);) got.push_back(out);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "CONLOG:Already in session.\n", "CONNUP:5", "CONNDN:6", "SIGERR:Failed to connect to h\xC3\xA4",
                     "VOLLVL:12,34", "SCDVRS:{\"0\":\"JACK\",\"selected\":\"0\"}",
                     "SCDCHN:{\"Inputs\":{\"0\":\"in\"}, \"Outputs\":{\"0\":\"out\"}}",
                     "{\"code\":\"BTISUD\",\"message\":\"{\\\"takeId\\\":3}\",\"type\":\"protocol\"}\n"}));
}

TEST_F(CommandsTest, QueueWithoutPageKeepsTheNewestMessages) {
  CapturedLog log;
  WebSocketInterface bridge;
  // No page is connected, so the queue is capped. Sending 500 more than the cap should drop
  // exactly the 500 oldest.
  const int total = static_cast<int>(WebSocketInterface::kMaxQueuedWithoutPage) + 500;
  for (int i = 0; i < total; ++i) bridge.SendConsoleLog(std::to_string(i));
  std::vector<std::string> got;
  for (std::string out; bridge.PopQueuedMessage(&out);) got.push_back(out);
  ASSERT_EQ(got.size(), WebSocketInterface::kMaxQueuedWithoutPage);
  // Messages 0 to 499 were dropped, so the oldest one kept is number 500.
  EXPECT_EQ(got.front(), "CONLOG:500");
  EXPECT_EQ(got.back(), "CONLOG:" + std::to_string(total - 1));
  // Dropping messages writes a record.
  EXPECT_TRUE(log.AnyContains("outgoing queue full"));
}

}  // namespace
}  // namespace quvo::bridge
