// Reply lines cut from the control connection's bytes however they arrive,
// multi-line replies, and the port of a passive-mode reply.
#include "transfer/ftp_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quvo::utilities {
namespace {

// Every complete reply's deciding line, the bytes fed in pieces of chunk.
std::vector<std::string> Replies(const std::string& bytes, size_t chunk, size_t limit = 256) {
  std::vector<std::string> replies;
  FtpLineScanner scanner(limit);
  FtpReplyAssembler assembler;
  for (size_t start = 0; start < bytes.size(); start += chunk) {
    const size_t end = std::min(bytes.size(), start + chunk);
    for (size_t pos = start; pos < end;) {
      if (!scanner.Scan(bytes.data(), &pos, end)) break;
      if (assembler.Add(scanner.line())) replies.push_back(assembler.last());
      scanner = FtpLineScanner(limit);
    }
  }
  return replies;
}

TEST(FtpReplyTest, LinesAndMultiLineRepliesWhateverTheReads) {
  const std::string session =
      "220-Welcome\r\n220-still welcome\r\n 220 not the end\r\n220 ready\r\n"
      "331 password\n230-Hello\r\n230-" + std::string(300, 'x') + "\r\n230 in\r\n" + std::string(260, 'y') + "\n";
  // A line too long to keep reads as an empty one: within a multi-line reply
  // it is skipped, on its own it is a reply that fails.
  const std::vector<std::string> expected = {"220 ready\n", "331 password\n", "230 in\n", ""};
  for (size_t chunk : {1u, 2u, 7u, 1024u}) EXPECT_EQ(Replies(session, chunk), expected) << "chunk " << chunk;
}

TEST(FtpReplyTest, EndlessLinesAndRepliesAreGivenUp) {
  // A line that goes on past the cap without a line feed.
  {
    const std::string endless(kFtpMaxLineBytes + 10, 'x');
    FtpLineScanner scanner(256);
    size_t pos = 0;
    ASSERT_TRUE(scanner.Scan(endless.data(), &pos, endless.size()));
    EXPECT_TRUE(scanner.abandoned());
    EXPECT_EQ(scanner.line(), "");
    EXPECT_EQ(pos, kFtpMaxLineBytes);  // nothing consumed past the cap
  }
  // A line of the cap's length with its line feed is still read.
  {
    const std::string longest = std::string(kFtpMaxLineBytes - 1, 'x') + "\n220 ok\n";
    FtpLineScanner scanner(256);
    size_t pos = 0;
    ASSERT_TRUE(scanner.Scan(longest.data(), &pos, longest.size()));
    EXPECT_FALSE(scanner.abandoned());
    EXPECT_TRUE(scanner.overlong());
  }
  // A multi-line reply ends by its closing line or, at the most lines, fails.
  for (size_t lines : {kFtpMaxReplyLines - 1, kFtpMaxReplyLines}) {
    SCOPED_TRACE(lines);
    FtpReplyAssembler assembler;
    size_t added = 0;
    bool done = false;
    while (!done && added < lines) done = assembler.Add(added++ == 0 ? "220-first\n" : "220-more\n");
    if (lines < kFtpMaxReplyLines) {
      EXPECT_FALSE(done);
      EXPECT_TRUE(assembler.Add("220 last\n"));
      EXPECT_FALSE(assembler.tooManyLines());
      EXPECT_EQ(assembler.last(), "220 last\n");
    } else {
      EXPECT_TRUE(done);
      EXPECT_TRUE(assembler.tooManyLines());
    }
  }
}

TEST(FtpReplyTest, AnnouncedSize) {
  const struct {
    const char* reply;
    std::optional<int64_t> size;
  } cases[] = {
      {"150 Opening BINARY mode data connection for track.opus (73897 bytes).\n", 73897},
      {"150 Opening BINARY mode data connection for a (b).opus (12 Bytes)\n", 12},
      {"125 Data connection already open; Transfer starting (0 bytes)\n", 0},
      {"150 File status okay. About to open data connection.\n", std::nullopt},
      {"150 (73897 bytes) for x (y)\n", std::nullopt},  // the last "(" decides
      {"150 (bytes)\n", std::nullopt},
      {"150 (12bytes)\n", std::nullopt},
      {"150 (12 byte\n", std::nullopt},
      {"150 (-12 bytes)\n", std::nullopt},
      {"150 (999999999999999999 bytes)\n", int64_t{999999999999999999}},
      {"150 (9999999999999999999 bytes)\n", std::nullopt},  // 19 digits
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAnnouncedSize(c.reply), c.size) << c.reply;
}

TEST(FtpReplyTest, SizeReply) {
  const struct {
    const char* reply;
    std::optional<int64_t> size;
  } cases[] = {
      {"213 73897\n", 73897},  {"213 0\n", 0},           {"213 12  \n", 12},
      {"213 12 bytes\n", std::nullopt}, {"213 \n", std::nullopt}, {"213-12\n", std::nullopt},
      {"550 Could not get file size.\n", std::nullopt},  {"200 12\n", std::nullopt},
      {"213 -1\n", std::nullopt},       {"213 9999999999999999999\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSizeReply(c.reply), c.size) << c.reply;
}

TEST(FtpReplyTest, PassivePort) {
  const struct {
    const char* reply;
    std::optional<uint16_t> port;
  } cases[] = {
      {"227 Entering Passive Mode (127,0,0,1,195,80).\n", 195 * 256 + 80},
      {"227 Entering passive mode (192,0,2,10,0,1)\n", 1},
      {"227 Entering Passive Mode 127,0,0,1,4,1\n", std::nullopt},  // no parenthesis
      {"227 (127,0,0,1,256,1)\n", std::nullopt},
      {"227 (127,0,0,1,0,0)\n", std::nullopt},
      {"227 (127,0,0,1,4)\n", std::nullopt},
      {"229 Entering extended passive mode (|||50212|).\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePassivePort(c.reply), c.port) << c.reply;
}

}  // namespace
}  // namespace quvo::utilities
