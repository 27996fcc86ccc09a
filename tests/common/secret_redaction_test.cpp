// Secrets never reach a log record, whether the text is raw SDP or SDP
// inside JSON, and the rest of the text stays as it was.
#include "common/secret_redaction.h"

#include <gtest/gtest.h>

#include "common/logging.h"
#include "tests/support/log_capture.h"

namespace quvo::logging {
namespace {

// Each case pairs an input with its exact redacted output. An ice-pwd value ends at a raw or
// JSON-escaped line end or at the end of the text. A crypto inline key is hidden up to the line
// end, including its |2^20|1:32 suffix. A JSON credential is hidden through an escaped quote up to
// its closing quote. A "password" key matches with spaces around the colon but not without a
// colon. An empty ice-pwd value stays unchanged.
TEST(SecretRedactionTest, Table) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"nothing secret here", "nothing secret here"},
      {"a=ice-ufrag:abcd\r\na=ice-pwd:s3cr3tPwd0123456789abcd\r\na=setup:actpass\r\n",
       "a=ice-ufrag:abcd\r\na=ice-pwd:[hidden]\r\na=setup:actpass\r\n"},
      {"a=ice-pwd:last", "a=ice-pwd:[hidden]"},
      // SDP inside a JSON text: escaped line ends.
      {"{\"sdp\":\"v=0\\r\\na=ice-pwd:XyZ+/123\\r\\nm=audio\",\"type\":\"offer\"}",
       "{\"sdp\":\"v=0\\r\\na=ice-pwd:[hidden]\\r\\nm=audio\",\"type\":\"offer\"}"},
      {"a=ice-pwd:one\na=ice-pwd:two\n", "a=ice-pwd:[hidden]\na=ice-pwd:[hidden]\n"},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32\r\n",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[hidden]\r\n"},
      {"{\"username\":\"u\",\"credential\":\"turn-pass\\\"word\",\"x\":1}",
       "{\"username\":\"u\",\"credential\":\"[hidden]\",\"x\":1}"},
      {"{\"password\" : \"p\"}", "{\"password\" : \"[hidden]\"}"},
      {"\"password\" is a word", "\"password\" is a word"},
      {"a=ice-pwd:", "a=ice-pwd:"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.text), c.expected) << c.text;
}

TEST(SecretRedactionTest, EveryLogRecordIsRedactedForFileAndObserver) {
  struct Observer : LogObserver {
    void OnLog(severity, const std::string& message, std::string) override { seen += message + "|"; }
    std::string seen;
  } observer;
  bm::test::LogCapture capture;
  SetLogObserver(&observer);
  Log(Info, "offer: a=ice-pwd:abcdefghijklmnopqrstuv\r\n", "CNSLOG");
  // The observer lives on this stack frame, so it is unregistered before any check and before it
  // goes out of scope.
  SetLogObserver(nullptr);
  EXPECT_EQ(observer.seen, "offer: a=ice-pwd:[hidden]\r\n|");
  // The capture sees the file side: the raw password never appears and the redacted line appears
  // once.
  EXPECT_EQ(capture.Count("abcdefghijklmnopqrstuv"), 0u);
  EXPECT_EQ(capture.Count("a=ice-pwd:[hidden]"), 1u);
}

}  // namespace
}  // namespace quvo::logging
