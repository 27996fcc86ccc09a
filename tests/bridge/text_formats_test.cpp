/*
 * Tests the bridge's text helpers: integer parsing, UTF-8 repair, JSON escaping, the SCDVRS,
 * SCDCHN and envelope formats, the HTTP version answer, the origin allow-list, login data and the
 * bounded write queue. Several cases parse the output back with JsonCpp and check it is valid
 * UTF-8, so the formats are checked by a real parser as well as by exact strings.
 */
#include "bridge/text_formats.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <climits>
#include <memory>
#include <thread>

#include "bridge/login_data.h"
#include "bridge/origin_policy.h"
#include "bridge/write_buffer.h"
#include "common/utilities.h"

namespace quvo::bridge {
namespace {

using quvo::utilities::IsValidUtf8;

// EXPECT_TRUE records a failure but does not stop the test, so on bad JSON a null root comes back
// and the later member checks fail as well.
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text << ": " << errors;
  return root;
}

// ParseInt skips leading whitespace, takes one optional sign and reads digits up to the first
// non-digit. Out-of-range values clamp to INT_MAX or INT_MIN, and '- 3' gives 0 because no digit
// follows the sign.
TEST(ParseIntTest, ReadsLikeAtoiAndSaturates) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"", 0},           {"42", 42},         {"  -7x", -7},          {"+5", 5},
      {"abc", 0},        {"\t12,3", 12},     {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
      {"99999999999", INT_MAX}, {"-99999999999999999999", INT_MIN}, {"5000", 5000}, {"- 3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.text), c.value) << c.text;
}

// Valid UTF-8 sequences pass through, and each byte that starts no valid sequence is taken as
// Latin-1 and written in two bytes. So a lone \xC3 becomes C3 83, and the overlong and surrogate
// forms are re-encoded byte by byte.
TEST(ConvertToUtf8Test, KeepsUtf8AndEncodesLatin1Bytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},   // already UTF-8
      {"\xE4", "\xC3\xA4"},                                    // Latin-1 a-umlaut
      {"K\xF6ln \xDF", "K\xC3\xB6ln \xC3\x9F"},
      {"\xC3\xA4\xE4", "\xC3\xA4\xC3\xA4"},                    // mixed
      {"\xC3", "\xC3\x83"},                                    // cut sequence
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                        // overlong form
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},            // surrogate
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},                // four bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertToUtf8(c.in), c.out) << c.in;
    EXPECT_TRUE(IsValidUtf8(ConvertToUtf8(c.in)));
  }
  EXPECT_FALSE(IsValidUtf8("\xFF"));
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_TRUE(IsValidUtf8(""));
}

TEST(EscapeJsonTextTest, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(EscapeJsonText("a\"b\\c\n\t\x01"), "a\\\"b\\\\c\\n\\t\\u0001");
  EXPECT_EQ(EscapeJsonText("plain"), "plain");
}

TEST(FormatDriverNamesTest, MarksUnavailableDriversAndEndsWithSelection) {
  std::vector<webrtc::DriverEntry> drivers = {{"JACK", true}, {"Test Driver", false}, {"Other", true}};
  // Keys are the driver indices as strings, and an unavailable driver gets |*| appended to its
  // name. The selected index comes last, also as a string, and is present even for an empty list.
  EXPECT_EQ(FormatDriverNames(2, drivers),
            "SCDVRS:{\"0\":\"JACK\",\"1\":\"Test Driver|*|\",\"2\":\"Other\",\"selected\":\"2\"}");
  EXPECT_EQ(FormatDriverNames(0, {}), "SCDVRS:{\"selected\":\"0\"}");
}

TEST(FormatDriverNamesTest, NamesStayValidJsonAndUtf8) {
  std::vector<webrtc::DriverEntry> drivers = {{"Say \"hi\" \\ \xE4", true}, {"Gr\xC3\xBC\xC3\x9F" "e", true}};
  std::string text = FormatDriverNames(1, drivers);
  ASSERT_EQ(text.rfind("SCDVRS:", 0), 0u);
  EXPECT_TRUE(IsValidUtf8(text));
  // substr(7) skips the SCDVRS: prefix and leaves the JSON object; the Latin-1 byte E4 comes back
  // in its UTF-8 form.
  Json::Value root = ParseJson(text.substr(7));
  EXPECT_EQ(root["0"].asString(), "Say \"hi\" \\ \xC3\xA4");
  EXPECT_EQ(root["1"].asString(), "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(root["selected"].asString(), "1");
}

TEST(FormatChannelNamesTest, PairsInIndexOrder) {
  // std::map iterates in key order, so index 0 is written first even though it was inserted
  // second.
  std::map<int, std::string> inputs = {{1, "In 2"}, {0, "In 1"}};
  std::map<int, std::string> outputs = {{0, "Out \"L\""}};
  std::string text = FormatChannelNames(inputs, outputs);
  EXPECT_EQ(text, "SCDCHN:{\"Inputs\":{\"0\":\"In 1\",\"1\":\"In 2\"}, \"Outputs\":{\"0\":\"Out \\\"L\\\"\"}}");
  Json::Value root = ParseJson(text.substr(7));
  EXPECT_EQ(root["Outputs"]["0"].asString(), "Out \"L\"");
  EXPECT_EQ(FormatChannelNames({}, {}), "SCDCHN:{\"Inputs\":{}, \"Outputs\":{}}");
}

TEST(FormatJsonEnvelopeTest, MembersInNameOrderAndLineFeed) {
  // The message is embedded as an escaped JSON string, not as a nested object. Members come in
  // alphabetical order and the text ends with a line feed.
  EXPECT_EQ(FormatJsonEnvelope("protocol", "BTISUD", "{\"takeId\":3}"),
            "{\"code\":\"BTISUD\",\"message\":\"{\\\"takeId\\\":3}\",\"type\":\"protocol\"}\n");
  EXPECT_EQ(FormatJsonEnvelope("protocol", "BTISRD", ""), "{\"code\":\"BTISRD\",\"message\":\"\",\"type\":\"protocol\"}\n");
}

TEST(FormatJsonEnvelopeTest, AnyTextGivesValidJsonAndUtf8) {
  std::string message = std::string("quote \" backslash \\ newline \n nul-free \x01 latin1 \xE4 cut \xC3", 53);
  std::string text = FormatJsonEnvelope("info", "BTISUG", message);
  EXPECT_TRUE(IsValidUtf8(text));
  Json::Value root = ParseJson(text);
  // The envelope converts the message to UTF-8 before escaping it, so the parsed message equals
  // ConvertToUtf8 of the input.
  EXPECT_EQ(root["message"].asString(), ConvertToUtf8(message));
  EXPECT_EQ(root["code"].asString(), "BTISUG");
}

TEST(HttpAnswerTest, ScriptAndHeaders) {
  EXPECT_EQ(FormatVersionScript("0.1.87.15", false), "var zarnRichClientVersion='0.1.87.15';var inSession=false");
  EXPECT_EQ(FormatVersionScript("1.2.3.4", true), "var zarnRichClientVersion='1.2.3.4';var inSession=true");
  std::string body = FormatVersionScript("0.1.87.15", false);
  // Content-Length is the body's byte count, and a blank line separates the headers from the body.
  EXPECT_EQ(FormatHttpAnswer(body),
            "HTTP/1.0 200 OK\r\nServer: quvointerface\r\nContent-Type: text/javascript\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(OriginPolicyTest, AllowsListedOriginsAndRequestsWithoutOrigin) {
  // ParseList trims spaces and drops the empty entry after the trailing comma. Matching ignores
  // case and a trailing slash but needs the same scheme, host and port.
  OriginPolicy policy(OriginPolicy::ParseList(" https://Play.Example , http://127.0.0.1:8000/,"));
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},
      {"https://play.example", true},
      {"HTTPS://PLAY.EXAMPLE/", true},
      {"http://127.0.0.1:8000", true},
      {"http://127.0.0.1:8001", false},
      {"https://play.example.evil", false},
      {"http://play.example", false},
      {"null", false},
      {"", false},
  };
  // A request with no Origin header is allowed. The literal 'null', an empty origin and a host
  // that only begins with a listed host are refused.
  for (const auto& c : cases) EXPECT_EQ(policy.IsAllowed(c.origin), c.allowed) << c.origin.value_or("(none)");
  // An empty policy refuses every origin but still lets requests with no Origin through.
  EXPECT_FALSE(OriginPolicy().IsAllowed(std::string("https://play.example")));
  EXPECT_TRUE(OriginPolicy().IsAllowed(std::nullopt));
  EXPECT_TRUE(OriginPolicy::ParseList("").empty());
}

TEST(LoginDataTest, CompleteOnlyWithEveryField) {
  LoginData full;
  full.host = "h";
  // 0 is a valid port and user id; -1 marks them as unset, which is also what ClearLoginData sets.
  full.port = 0;
  full.stunServer = "s";
  full.turnServer = "t";
  full.turnCredential = "c";
  full.turnUserName = "u";
  full.sessionId = "x";
  full.userId = 0;
  EXPECT_TRUE(IsLoginDataComplete(full));
  std::vector<std::function<void(LoginData&)>> removals = {
      [](LoginData& l) { l.host.clear(); },          [](LoginData& l) { l.port = -1; },
      [](LoginData& l) { l.stunServer.clear(); },    [](LoginData& l) { l.turnServer.clear(); },
      [](LoginData& l) { l.turnCredential.clear(); }, [](LoginData& l) { l.turnUserName.clear(); },
      [](LoginData& l) { l.sessionId.clear(); },     [](LoginData& l) { l.userId = -1; },
  };
  // Taking away any single field must make the data incomplete.
  for (size_t i = 0; i < removals.size(); ++i) {
    LoginData partial = full;
    removals[i](partial);
    EXPECT_FALSE(IsLoginDataComplete(partial)) << i;
  }
  ClearLoginData(full);
  EXPECT_EQ(full.port, -1);
  EXPECT_EQ(full.userId, -1);
  EXPECT_TRUE(full.host.empty() && full.turnCredential.empty());
}

TEST(ListWriteBufferTest, FirstInFirstOutWithinItsBound) {
  ListWriteBuffer queue(3);
  std::string out;
  EXPECT_FALSE(queue.HasData());
  EXPECT_FALSE(queue.Pop(&out));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queue.Push("m" + std::to_string(i)), 0u);
  // Push returns how many messages it dropped; when the queue is full, the oldest one goes.
  EXPECT_EQ(queue.Push("m3"), 1u);  // m0 goes
  std::vector<std::string> got;
  while (queue.Pop(&out)) got.push_back(out);
  EXPECT_EQ(got, (std::vector<std::string>{"m1", "m2", "m3"}));

  ListWriteBuffer big(100);
  for (int i = 0; i < 10; ++i) big.Push(std::to_string(i));
  // Lowering the bound to 4 drops the 6 oldest of the 10 messages, so the next Pop returns 6.
  EXPECT_EQ(big.SetMaxMessages(4), 6u);
  ASSERT_TRUE(big.Pop(&out));
  EXPECT_EQ(out, "6");
  std::string large(5000, 'x');
  big.Push(large);
  while (big.Pop(&out)) {
  }
  EXPECT_EQ(out, large);  // whole, not cut
}

TEST(ListWriteBufferTest, ManyWritersOneReaderKeepEachWritersOrder) {
  constexpr int kWriters = 4, kEach = 5000;
  // The bound equals the total pushed, so nothing is dropped and every message must arrive.
  ListWriteBuffer queue(kWriters * kEach);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) queue.Push(std::to_string(w) + ":" + std::to_string(i));
    });
  }
  std::vector<int> next(kWriters, 0);
  int received = 0;
  std::string out;
  while (received < kWriters * kEach) {
    // Pop does not block, so the reader yields and retries until every message is in.
    if (!queue.Pop(&out)) {
      std::this_thread::yield();
      continue;
    }
    int w = std::stoi(out.substr(0, out.find(':')));
    int i = std::stoi(out.substr(out.find(':') + 1));
    // Messages from different writers may interleave, but each writer's own indices must arrive in
    // order.
    ASSERT_EQ(i, next[w]) << out;
    ++next[w];
    ++received;
  }
  for (auto& t : writers) t.join();
  EXPECT_FALSE(queue.HasData());
}

}  // namespace
}  // namespace quvo::bridge
