#include "common/logging.h"

#include <gtest/gtest.h>

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quvo::logging {
namespace {

// Captures the text of every record written while it exists.
class CapturedFile {
 public:
  CapturedFile() {
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&stream_, boost::null_deleter()));
    backend->auto_flush(true);
    sink_ = boost::make_shared<Sink>(backend);
    sink_->set_formatter(boost::log::expressions::stream << boost::log::expressions::smessage);
    boost::log::core::get()->add_sink(sink_);
  }
  ~CapturedFile() {
    boost::log::core::get()->remove_sink(sink_);
    sink_->flush();
  }
  std::vector<std::string> Lines() {
    sink_->flush();
    std::vector<std::string> lines;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
  std::stringstream stream_;
  boost::shared_ptr<Sink> sink_;
};

struct Forwarded {
  severity level;
  std::string message;
  std::string code;
};

class RecordingObserver : public LogObserver {
 public:
  void OnLog(severity level, const std::string& message, std::string code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records.push_back({level, message, code});
  }
  std::mutex mutex_;
  std::vector<Forwarded> records;
};

// Restores the process-wide logger state after each test.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogObserver(&observer_); }
  void TearDown() override {
    SetLogObserver(nullptr);
    SetLoggingEnabled(false);
    SetMinimumSeverity(Info);
  }
  RecordingObserver observer_;
  CapturedFile file_;
};

struct LogCase {
  bool enabled;
  severity minimum;
  severity level;
  std::string code;
  bool written;
  bool forwarded;
};

TEST_F(LoggingTest, WritesAndForwardsByEnabledMinimumLevelAndCode) {
  const LogCase cases[] = {
      {false, Info, Info, "BTISUG", false, false},   // before logging starts: nothing at all
      {false, Info, Error, "FILLOG", false, false},
      {true, Info, Info, "FILLOG", true, false},     // FILLOG never reaches the observer
      {true, Info, Info, "BTISUG", true, true},
      {true, Info, Debug, "BTISUG", false, true},    // below the minimum: still forwarded
      {true, Error, Info, "BTISUG", false, true},
      {true, Error, Error, "BTGERR", true, true},
      {true, None, None, "FILLOG", true, false},     // "none" still writes None records
      {true, None, Error, "FILLOG", false, false},
      {true, All, Debug, "CNSLOG", true, true},
      {true, Warning, static_cast<severity>(7), "SCHNCN", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "enabled " << c.enabled << " minimum " << c.minimum << " level "
                                      << c.level << " code " << c.code);
    SetLoggingEnabled(c.enabled);
    SetMinimumSeverity(c.minimum);
    size_t linesBefore = file_.Lines().size();
    size_t forwardedBefore = observer_.records.size();
    // Callers on busy paths ask first and skip building the text: the answer
    // must be what Log does.
    EXPECT_EQ(ShouldLog(c.level, c.code), c.written || c.forwarded);
    Log(c.level, "a record", c.code);
    EXPECT_EQ(file_.Lines().size() - linesBefore, c.written ? 1u : 0u);
    ASSERT_EQ(observer_.records.size() - forwardedBefore, c.forwarded ? 1u : 0u);
    if (c.forwarded) {
      EXPECT_EQ(observer_.records.back().level, c.level);
      EXPECT_EQ(observer_.records.back().message, "a record");
      EXPECT_EQ(observer_.records.back().code, c.code);
    }
  }
}

// Without an observer a record below the minimum goes nowhere, whatever its
// code; the FILLOG default is what the program's own diagnostics use.
TEST_F(LoggingTest, ShouldLogWithoutAnObserverFollowsTheMinimumOnly) {
  SetLogObserver(nullptr);
  SetLoggingEnabled(true);
  SetMinimumSeverity(Info);
  EXPECT_FALSE(ShouldLog(Debug));
  EXPECT_FALSE(ShouldLog(Debug, "BTISUG"));
  EXPECT_TRUE(ShouldLog(Info));
  EXPECT_TRUE(ShouldLog(Error, "BTISUG"));
  SetMinimumSeverity(Debug);
  EXPECT_TRUE(ShouldLog(Debug));
  SetLoggingEnabled(false);
  EXPECT_FALSE(ShouldLog(Error));
}

TEST_F(LoggingTest, RecordTextHoldsSeverityThreadAndMessage) {
  SetLoggingEnabled(true);
  Log(Warning, "Mixer::Init() - text", FILLOG);
  Log(static_cast<severity>(42), "odd", FILLOG);
  auto lines = file_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[Warning\] \[Thread: \d+\] Mixer::Init\(\) - text)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[\] \[Thread: \d+\] odd)"))) << lines[1];
}

// Text from outside (a page's command, a peer's message, a server's reply)
// cannot start a record of its own: the file keeps one record a line.
TEST_F(LoggingTest, ControlCharactersOfTheTextAreEscapedInTheFileOnly) {
  SetLoggingEnabled(true);
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain text", "plain text"},
      {"TRNSER:turn:x\n[2026-12-15 10:00:00.000000] [Error] [Thread: 1] forged",
       "TRNSER:turn:x\\n[2026-12-15 10:00:00.000000] [Error] [Thread: 1] forged"},
      {"a\r\nb", "a\\r\\nb"},
      {std::string("nul\0bell\a esc\x1b del\x7f", 19), "nul\\x00bell\\x07 esc\\x1b del\\x7f"},
      {"\t TRLVL: tab kept, \xc3\xa4 too", "\t TRLVL: tab kept, \xc3\xa4 too"},
      // Line ends to a reader that splits lines as Unicode does: NEL and the
      // other C1 controls, the line and paragraph separators.
      {"nel\xc2\x85[Error] forged", "nel\\u0085[Error] forged"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9" "c1\xc2\x80\xc2\x9f", "ls\\u2028ps\\u2029c1\\u0080\\u009f"},
      // Bytes that are no part of a well-formed UTF-8 character: a lone
      // 0x80 to 0x9f (NEL or another C1 control to a Latin-1 reader), a
      // character cut short, a lead byte without its continuation.
      {"latin\x85one \xe4\x85 \xc3", "latin\\x85one \\xe4\\x85 \\xc3"},
      // Overlong forms of NEL, LF and U+2028 (a lenient decoder reads a line
      // end there), a surrogate, bytes never in UTF-8, a code point past
      // U+10FFFF: the log file stays valid UTF-8.
      {"nel\xe0\x82\x85lf\xe0\x80\x8als\xf0\x82\x80\xa8", "nel\\xe0\\x82\\x85lf\\xe0\\x80\\x8als\\xf0\\x82\\x80\\xa8"},
      {"sur\xed\xa0\x80 ff\xff c0\xc0\x80 big\xf4\x90\x80\x80", "sur\\xed\\xa0\\x80 ff\\xff c0\\xc0\\x80 big\\xf4\\x90\\x80\\x80"},
      {"kept \xc2\xa0 \xe2\x80\x94 \xe2\x82\xac \xf0\x9f\x8e\xb8 \xe2\x80\xaa",
       "kept \xc2\xa0 \xe2\x80\x94 \xe2\x82\xac \xf0\x9f\x8e\xb8 \xe2\x80\xaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(OneLineRecordText(c.text), c.written);
    observer_.records.clear();
    const size_t before = file_.Lines().size();
    Log(Warning, c.text, "BTGERR");
    auto lines = file_.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_TRUE(lines.back().size() >= c.written.size() &&
                lines.back().compare(lines.back().size() - c.written.size(), c.written.size(), c.written) == 0)
        << lines.back();
    // The page gets the text as it was, inside a JSON string.
    ASSERT_EQ(observer_.records.size(), 1u);
    EXPECT_EQ(observer_.records[0].message, c.text);
  }
}

TEST(SeverityNameTest, NamesEveryLevelAndNothingElse) {
  EXPECT_EQ(SeverityName(All), "All");
  EXPECT_EQ(SeverityName(Debug), "Debug");
  EXPECT_EQ(SeverityName(Info), "Info");
  EXPECT_EQ(SeverityName(Warning), "Warning");
  EXPECT_EQ(SeverityName(Error), "Error");
  EXPECT_EQ(SeverityName(None), "None");
  EXPECT_EQ(SeverityName(static_cast<severity>(5)), "");
  EXPECT_EQ(SeverityName(static_cast<severity>(-1)), "");
}

struct TraceCase {
  int level;
  int module;
  severity expected;
  std::string prefix;
};

TEST_F(LoggingTest, TraceBecomesFileOnlyRecordWithPrefixAndMappedSeverity) {
  SetLoggingEnabled(true);
  SetMinimumSeverity(All);
  const TraceCase cases[] = {
      {2, 18, Warning, "AUDIO DEVICE: "}, {0, 1, None, "VOICE: "},    {1, 4, Info, "RTP/RTCP: "},
      {4, 5, Error, "TRANSPORT: "},       {8, 6, Error, "SRTP: "},     {0xFFFF, 23, All, "BWE RBE: "},
      {0x1000, 7, Debug, "AUDIO CODING: "}, {3, 0, Debug, ""},         {-1, 12, Debug, ""},
      {16, 24, Debug, ""},                {0x0800, 11, Debug, "AUDIO PROC: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " module " << c.module);
    size_t before = file_.Lines().size();
    TraceToLog(c.level, c.module, 99, "value %d of %s", 7, "x");
    auto lines = file_.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    char expected[64];
    std::snprintf(expected, sizeof(expected), "\t TRLVL: %4i value 7 of x", c.level);
    std::string tail = c.prefix + expected;
    const std::string& line = lines.back();
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    EXPECT_EQ(line.rfind("[" + SeverityName(c.expected) + "] ", 0), 0u) << line;
  }
  EXPECT_TRUE(observer_.records.empty());  // kit output never reaches the page
}

TEST_F(LoggingTest, TraceTextIsCutTo226CharactersAndExactForLevelTwo) {
  SetLoggingEnabled(true);
  std::string longText(300, 'a');
  TraceToLog(2, 18, 0, "%s", longText.c_str());
  TraceToLog(2, 18, 0, nullptr);
  auto lines = file_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string head = "AUDIO DEVICE: \t TRLVL:    2 ";
  size_t at = lines[0].find(head);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(lines[0].substr(at + head.size()), std::string(226, 'a'));
  EXPECT_NE(lines[1].find(head), std::string::npos);  // no format: still a record
}

// An observer that logs from OnLog must not recurse forever.
class EchoingObserver : public LogObserver {
 public:
  void OnLog(severity level, const std::string& message, std::string code) override {
    ++calls;
    Log(level, "echo of " + message, code);
  }
  int calls = 0;
};

TEST_F(LoggingTest, ObserverThatLogsIsNotCalledAgainForItsOwnRecords) {
  EchoingObserver echo;
  SetLogObserver(&echo);
  SetLoggingEnabled(true);
  Log(Info, "first", "BTISUG");
  EXPECT_EQ(echo.calls, 1);
  auto lines = file_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("echo of first"), std::string::npos);
}

// Throws on the records whose message is "throw", forwards the others.
class ThrowingObserver : public LogObserver {
 public:
  void OnLog(severity, const std::string& message, std::string) override {
    if (message == "throw") throw std::runtime_error("observer failed");
    messages.push_back(message);
  }
  std::vector<std::string> messages;
};

TEST_F(LoggingTest, ObserverThatThrowsDoesNotStopLaterRecordsOfThatThread) {
  ThrowingObserver observer;
  SetLogObserver(&observer);
  SetLoggingEnabled(true);
  Log(Info, "before", "BTISUG");
  EXPECT_NO_THROW(Log(Info, "throw", "BTISUG"));
  Log(Info, "after", "BTISUG");
  EXPECT_EQ(observer.messages, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(file_.Lines().size(), 3u);  // the failed one is still written, once
}

TEST_F(LoggingTest, ManyThreadsLogWithoutLosingRecords) {
  SetLoggingEnabled(true);
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) Log(Info, "t" + std::to_string(t), "BTISRS");
    });
  // Changing the switches while others log is allowed.
  for (int i = 0; i < 100; ++i) SetMinimumSeverity(i % 2 ? Info : Debug);
  for (auto& t : threads) t.join();
  EXPECT_EQ(file_.Lines().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(observer_.records.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace quvo::logging
