// The FTP client against a scripted server on loopback: reply parsing,
// login, passive replies, refused and broken transfers, time-outs and
// commands that try to smuggle a second command.
#include "transfer/ftp_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/test_support.h"
#include "tests/transfer/ftp_test_servers.h"

namespace quvo::utilities {
namespace {

using bm::test::FilesIn;
using bm::test::ReadFile;
using bm::test::ScriptedFtpServer;
using bm::test::ScriptedFtpSession;
using bm::test::TempDir;
using bm::test::WriteFile;

// Time-outs shared by the tests whose server answers promptly; the tests about time-outs build
// their own FtpTimeouts instead.
constexpr FtpTimeouts kQuick{2000, 3000};

// Answers QUIT (if it comes) and waits for the client to close.
void EndSession(ScriptedFtpSession& s) {
  // Expect is false when the client never sends QUIT, which happens when it has already failed or
  // closed. Drain still runs, so the session always waits for the client to go.
  if (s.Expect("QUIT")) s.Send("221 bye\r\n");
  s.Drain();
}

// A prefix test: rfind at position 0 only matches at the start, so "USER" matches "USER musician"
// and "TYPE I" matches only that exact form. An empty list gives false.
bool HasCommand(const std::vector<std::string>& commands, const std::string& verb) {
  for (const auto& c : commands)
    if (c.rfind(verb, 0) == 0) return true;
  return false;
}

// The client must skip every "NNN-" continuation line, and any line without a code, until the "NNN
// " line that ends the reply.
TEST(FtpClientTest, MultiLineRepliesAreReadToTheirLastLine) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    // The indented line carries no reply code at all; it must be read as part of the banner, not
    // as the end of it.
    s.Send("220-Welcome to the scripted server\r\n220-It has a long banner\r\n   with an indented line\r\n220 ready\r\n");
    if (s.Expect("USER")) s.Send("331 password please\r\n");
    if (s.Expect("PASS")) s.Send("230-Hello\r\n230-more news\r\n230 logged in\r\n");
    if (s.Expect("NOOP")) s.Send("200 fine\r\n");
    if (s.Expect("QUIT")) s.Send("221-Goodbye\r\n221 bye\r\n");
    s.Drain();
  });
  FtpClient client(kQuick);
  ASSERT_TRUE(client.Connect(server.address()));
  // Only the final line is kept, and its CR LF comes back as a single LF.
  EXPECT_EQ(client.LastReply(), "220 ready\n");
  ASSERT_TRUE(client.Login("musician", "secret12"));
  EXPECT_EQ(client.LastReply(), "230 logged in\n");
  // The next reply is read in step with its command.
  EXPECT_TRUE(client.SendCommand("NOOP", '2', client.control()));
  EXPECT_EQ(client.LastReply(), "200 fine\n");
  // QUIT's reply is itself multi-line. After Quit the client reports itself disconnected.
  EXPECT_TRUE(client.Quit());
  EXPECT_FALSE(client.connected());
}

// Each case uses two NOOPs, so the test also shows how the client recovers from a failed read.
TEST(FtpClientTest, AnOverlongReplyLineFailsAndTheNextReplyIsStillInStep) {
  // Reply lines of 255 bytes with their CR LF fit; longer ones do not.
  const std::pair<size_t, bool> cases[] = {{253, true}, {254, false}, {400, false}, {5000, false}};
  // The arithmetic: 253 gives "200 " plus 249 x's, which is 253 bytes, or 255 with CR LF, so it
  // fits. 254 gives 256 bytes and fails.
  for (const auto& [length, fits] : cases) {
    SCOPED_TRACE(length);
    // Four bytes are taken off for the "200 " prefix, so the line is exactly length bytes before
    // its CR LF.
    const std::string longLine = "200 " + std::string(length - 4, 'x');
    ScriptedFtpServer server([&longLine](ScriptedFtpSession& s) {
      s.Login();
      if (s.Expect("NOOP")) s.Send(longLine + "\r\n");
      if (s.Expect("NOOP")) s.Send("200 short\r\n");
      EndSession(s);
    });
    FtpClient client(kQuick);
    ASSERT_TRUE(client.Connect(server.address()));
    ASSERT_TRUE(client.Login("musician", "secret12"));
    // An overlong reply makes SendCommand return false even though its code is 2.
    EXPECT_EQ(client.SendCommand("NOOP", '2', client.control()), fits);
    if (fits) {
      EXPECT_EQ(client.LastReply(), longLine + "\n");
    }
    // The second NOOP must get "200 short". That means the client threw away the rest of the
    // overlong line instead of reading its tail as the next reply.
    EXPECT_TRUE(client.SendCommand("NOOP", '2', client.control()));
    EXPECT_EQ(client.LastReply(), "200 short\n");
    EXPECT_TRUE(client.Quit());
  }
}

// A 230 straight after USER completes the login, so the client must not send PASS.
TEST(FtpClientTest, AServerAnswering230ToUserLogsInWithoutPass) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    s.Send("220 ready\r\n");
    if (s.Expect("USER")) s.Send("230 no password needed\r\n");
    EndSession(s);
  });
  FtpClient client(kQuick);
  ASSERT_TRUE(client.Connect(server.address()));
  EXPECT_TRUE(client.Login("musician", "secret12"));
  EXPECT_TRUE(client.Quit());
  auto commands = server.commands();
  // Exactly these two commands: no PASS, and nothing else between them.
  EXPECT_EQ(commands, (std::vector<std::string>{"USER musician", "QUIT"}));
}

// A user name of 57 bytes is still sent; 58 is refused by the client itself.
TEST(FtpClientTest, LoginRefusalsAndOverlongCredentials) {
  struct Case {
    std::string user, password, reply;
    bool ok, sent;
  };
  // In the password case, sent is false, so USER never went out either. The length of the password
  // is checked before the first command.
  const Case cases[] = {
      {"musician", "wrong", "530 Login incorrect.", false, true},
      {"musician", "secret12", "230 ok", true, true},
      {std::string(57, 'u'), "secret12", "230 ok", true, true},
      {std::string(58, 'u'), "secret12", "230 ok", false, false},  // refused before anything is sent
      {"musician", std::string(58, 'p'), "230 ok", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.reply);
    ScriptedFtpServer server([&c](ScriptedFtpSession& s) {
      s.Send("220 ready\r\n");
      // When the client sends nothing, or goes straight to QUIT, this first line is not USER, and
      // the script skips to the QUIT check.
      std::string line = s.Read();
      if (line.rfind("USER", 0) == 0) {
        s.Send("331 password please\r\n");
        if (s.Expect("PASS")) s.Send(c.reply + "\r\n");
        // The line after the PASS reply is normally QUIT; it is read here so that the check below
        // sees it.
        line = s.Read();
      }
      if (line == "QUIT") s.Send("221 bye\r\n");
      s.Drain();
    });
    FtpClient client(kQuick);
    ASSERT_TRUE(client.Connect(server.address()));
    EXPECT_EQ(client.Login(c.user, c.password), c.ok);
    // The result is not checked; what is under test is Login's result and whether USER reached the
    // server.
    client.Quit();
    // The server's record of commands shows whether the client refused the credentials locally or
    // sent them.
    EXPECT_EQ(HasCommand(server.commands(), "USER"), c.sent);
  }
}

// Each reply is malformed or refused, so no data connection is possible and RETR must never be
// sent.
TEST(FtpClientTest, BadPassiveRepliesFailBeforeAnyDataConnection) {
  const std::string replies[] = {
      "227 Entering Passive Mode 127,0,0,1,4,1",   // no "("
      "227 Entering Passive Mode (127,0,0,1,4)",   // five numbers
      "227 Entering Passive Mode (127,0,0,1,300,1)",
      "227 Entering Passive Mode (127,0,0,1,0,0)",  // port 0
      "227 Entering Passive Mode (a,b,c,d,e,f)",
      "425 Can't open passive connection",
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply);
    TempDir dir;
    const std::string local = dir.path() + "/track.opus";
    WriteFile(local, "the good old track");
    ScriptedFtpServer server([&reply](ScriptedFtpSession& s) {
      s.Login();
      if (s.Expect("TYPE")) s.Send("200 binary\r\n");
      // 18 is the exact length of the local file's text.
      if (s.Expect("SIZE")) s.Send("213 18\r\n");
      if (s.Expect("PASV")) s.Send(reply + "\r\n");
      EndSession(s);
    });
    FtpClient client(kQuick);
    ASSERT_TRUE(client.Connect(server.address()));
    ASSERT_TRUE(client.Login("musician", "secret12"));
    // The scripted order is TYPE, SIZE, then PASV. A bad PASV reply has to stop the transfer
    // before RETR.
    EXPECT_FALSE(client.TransferFile(local, "songs/track.opus", client.control(), kFtpRetrieve));
    EXPECT_TRUE(client.Quit());
    EXPECT_FALSE(HasCommand(server.commands(), "RETR"));
    // The existing local file is neither truncated nor replaced.
    EXPECT_EQ(ReadFile(local), "the good old track");
    // No temporary or partial file is left next to it.
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"track.opus"});
  }
}

// The passive reply names one address, but the client connects back to the host it already holds
// the control connection with.
TEST(FtpClientTest, DataGoesToTheControlPeerNotToThePassiveReplyAddress) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    s.Login();
    // A documentation-range address: the client must not use it.
    if (s.ExpectTransfer("RETR", "192,0,2,1") && s.AcceptData()) {
      s.Send("150 here it comes\r\n");
      // The length 15 is given explicitly because the text holds a NUL. Together with the CR LF it
      // checks that the bytes arrive unchanged in binary mode.
      s.SendData(std::string("payload\r\n\0bytes", 15));
      s.CloseData();
      s.Send("226 done\r\n");
    }
    EndSession(s);
  });
  TempDir dir;
  FtpClient client(kQuick);
  ASSERT_TRUE(client.Connect(server.address()));
  ASSERT_TRUE(client.Login("musician", "secret12"));
  EXPECT_TRUE(client.TransferFile(dir.path() + "/t.opus", "t.opus", client.control(), kFtpRetrieve));
  EXPECT_EQ(ReadFile(dir.path() + "/t.opus"), std::string("payload\r\n\0bytes", 15));
  EXPECT_TRUE(client.Quit());
}

// A 550 answer to RETR must leave an existing local file as it was.
TEST(FtpClientTest, ARefusedRetrieveKeepsTheOldLocalFile) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    s.Login();
    if (s.ExpectTransfer("RETR")) s.Send("550 No such file or directory.\r\n");
    EndSession(s);
  });
  TempDir dir;
  const std::string local = dir.path() + "/track.opus";
  WriteFile(local, "the good old track");
  FtpClient client(kQuick);
  ASSERT_TRUE(client.Connect(server.address()));
  ASSERT_TRUE(client.Login("musician", "secret12"));
  EXPECT_FALSE(client.TransferFile(local, "songs/track.opus", client.control(), kFtpRetrieve));
  // After a refusal, LastReply holds the refusal line itself.
  EXPECT_EQ(client.LastReply(), "550 No such file or directory.\n");
  EXPECT_EQ(ReadFile(local), "the good old track");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"track.opus"});  // no partial file left
  EXPECT_TRUE(client.Quit());
}

// A local path made from a name the page gave reaches the terminal as the
// log file would hold it: no escape sequence, no line of its own.
TEST(FtpClientTest, ADiagnosticPrintsALocalPathEscapedOnOneLine) {
  // Refusing RETR makes the client print a diagnostic that names the local path.
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    s.Login();
    if (s.ExpectTransfer("RETR")) s.Send("550 No such file or directory.\r\n");
    EndSession(s);
  });
  TempDir dir;
  // The name holds ESC and BEL bytes and a newline followed by text shaped like a log line.
  const std::string name = "\x1b]0;title\x07\x1b[2J\x1b[31mtrack\n[2026-12-15 10:00:00.000000] [Error] forged.opus";
  FtpClient client(kQuick);
  ASSERT_TRUE(client.Connect(server.address()));
  ASSERT_TRUE(client.Login("musician", "secret12"));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(client.TransferFile(dir.path() + "/" + name, "songs/track.opus", client.control(), kFtpRetrieve));
  // The diagnostic goes to stdout, which is why stdout is captured around the call.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Each control byte is written as a \x escape and the newline as \n, inside "-" marks. The whole
  // diagnostic ends with exactly one real newline.
  EXPECT_EQ(printed, "localfile: -" + dir.path() +
                         "/\\x1b]0;title\\x07\\x1b[2J\\x1b[31mtrack\\n[2026-12-15 10:00:00.000000] [Error] forged.opus-\n");
  EXPECT_TRUE(client.Quit());
}

// A reset of the data connection must fail the retrieve even though the control dialogue then
// reports success.
TEST(FtpClientTest, ARetrieveCutShortFailsEvenWhenTheServerThenSays226) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    s.Login();
    if (s.ExpectTransfer("RETR") && s.AcceptData()) {
      s.Send("150 here it comes\r\n");
      // Returns once the client has read most of it, so the reset comes in
      // the middle of the client's reading.
      s.SendData(std::string(1024 * 1024, 'a'));
      // With reset, the data connection is aborted instead of closed in order.
      s.CloseData(/*reset=*/true);
      s.Send("226 Transfer complete.\r\n");
    }
    EndSession(s);
  });
  TempDir dir;
  const std::string local = dir.path() + "/track.opus";
  WriteFile(local, "the good old track");
  FtpClient client(kQuick);
  ASSERT_TRUE(client.Connect(server.address()));
  ASSERT_TRUE(client.Login("musician", "secret12"));
  // The old file survives: the partial data must never replace it.
  EXPECT_FALSE(client.TransferFile(local, "track.opus", client.control(), kFtpRetrieve));
  EXPECT_EQ(ReadFile(local), "the good old track");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"track.opus"});
  EXPECT_TRUE(client.Quit());  // the 226 was read: the dialogue is in step
}

// A retrieve must end at the size the 150 reply announced, or else the
// reply to SIZE: short, long or unending transfers fail and leave nothing
// behind, even when the server then says 226.
TEST(FtpClientTest, ARetrieveMustEndAtTheAnnouncedSize) {
  // Each case pairs a preliminary reply with the number of bytes actually sent and an optional
  // SIZE reply.
  struct Case {
    const char* name;
    std::string preliminary;
    size_t sent;
    bool ok;
    // With the default 550, no size is known from SIZE, so only the preliminary reply can announce
    // one.
    std::string sizeReply = "550 Could not get file size.";
  };
  // "(N bytes)" is recognised in 150 and in 125 replies, and "Bytes" counts as well. When both the
  // 150 reply and SIZE give a number, the 150 reply's 24632 wins over SIZE's 73897. A "200" answer
  // to SIZE is not taken as a size.
  const Case cases[] = {
      {"short", "150 Opening BINARY mode data connection for track.opus (73897 bytes).", 24632, false},
      {"long", "150 Opening BINARY mode data connection for track.opus (1000 bytes).", 5300 * 1024, false},
      {"exact", "150 Opening BINARY mode data connection for track.opus (73897 bytes).", 73897, true},
      {"exact, other spelling", "125 Data connection already open (73897 Bytes)", 73897, true},
      {"none announced", "150 File status okay. About to open data connection.", 24632, true},
      {"short of SIZE", "150 File status okay.", 24632, false, "213 73897"},
      {"long of SIZE", "150 File status okay.", 80000, false, "213 73897"},
      {"at SIZE", "150 File status okay.", 73897, true, "213 73897"},
      {"the 150 reply before SIZE", "150 Opening (24632 bytes)", 24632, true, "213 73897"},
      {"a SIZE reply that is not one", "150 File status okay.", 24632, true, "200 73897"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer server([&c](ScriptedFtpSession& s) {
      s.Login();
      // The third argument is the server's answer to SIZE.
      if (s.ExpectTransfer("RETR", "127,0,0,1", c.sizeReply) && s.AcceptData()) {
        s.Send(c.preliminary + "\r\n");
        // The data is followed by an orderly close and then 226, so only the byte count can make
        // the transfer fail.
        s.SendData(std::string(c.sent, 't'));
        s.CloseData();
        s.Send("226 Transfer complete.\r\n");
      }
      EndSession(s);
    });
    TempDir dir;
    const std::string local = dir.path() + "/track.opus";
    FtpClient client(kQuick);
    ASSERT_TRUE(client.Connect(server.address()));
    ASSERT_TRUE(client.Login("musician", "secret12"));
    EXPECT_EQ(client.TransferFile(local, "songs/track.opus", client.control(), kFtpRetrieve), c.ok);
    if (c.ok) {
      EXPECT_EQ(ReadFile(local), std::string(c.sent, 't'));
    } else {
      // The local file did not exist before, so the folder must be entirely empty after a failure.
      EXPECT_TRUE(FilesIn(dir.path()).empty());  // no partial file left
    }
    EXPECT_TRUE(client.Quit());  // the final reply was read: still in step
  }
}

// What one retrieve may bring is capped, announced or not.
TEST(FtpClientTest, ARetrieveAboveTheLimitFails) {
  struct Case {
    const char* name;
    std::string preliminary;
    size_t sent;
    bool ok;
  };
  const Case cases[] = {
      {"none announced, at the limit", "150 here it comes", 64 * 1024, true},
      {"none announced, past the limit", "150 here it comes", 3 * 64 * 1024, false},
      {"announced past the limit", "150 Opening BINARY mode data connection (65537 bytes)", 65537, false},
  };
  // The default cap is 256 MiB. The cases lower it to 64 KiB so they can stay small.
  EXPECT_EQ(FtpClient::kMaxRetrieveBytes, 256 * 1024 * 1024);
  // Exactly 65536 bytes with nothing announced passes. Three times that fails. An announced 65537
  // fails against the same cap.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpServer server([&c](ScriptedFtpSession& s) {
      s.Login();
      if (s.ExpectTransfer("RETR") && s.AcceptData()) {
        s.Send(c.preliminary + "\r\n");
        s.SendData(std::string(c.sent, 'c'));
        s.CloseData();
        s.Send("226 Transfer complete.\r\n");
      }
      EndSession(s);
    });
    TempDir dir;
    FtpClient client(kQuick);
    // The cap is set before connecting and applies to every later retrieve.
    client.SetMaxRetrieveBytes(64 * 1024);
    ASSERT_TRUE(client.Connect(server.address()));
    ASSERT_TRUE(client.Login("musician", "secret12"));
    EXPECT_EQ(client.TransferFile(dir.path() + "/t.opus", "t.opus", client.control(), kFtpRetrieve), c.ok);
    // On success the retrieved file is the folder's only entry; on failure nothing is left.
    EXPECT_EQ(FilesIn(dir.path()).size(), c.ok ? 1u : 0u);
    EXPECT_TRUE(client.Quit());
  }
}

// Data that keeps coming, a little at a time, ends at the transfer's
// deadline although each piece comes within the reply time-out.
TEST(FtpClientTest, ATrickledTransferEndsAtItsDeadline) {
  // The server sends one byte every 100 ms. No gap comes near any of the client's time-outs, so
  // only a whole-transfer deadline can stop it.
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    s.Login();
    if (s.ExpectTransfer("RETR") && s.AcceptData()) {
      s.Send("150 here it comes\r\n");
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // The server keeps going for up to 20 s unless it sees the client leave.
      while (std::chrono::steady_clock::now() < end && !s.ClientGone()) {
        s.SendData("x");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    s.Drain();
  });
  TempDir dir;
  FtpClient client(FtpTimeouts{2000, 1000, 1500});
  ASSERT_TRUE(client.Connect(server.address()));
  ASSERT_TRUE(client.Login("musician", "secret12"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.TransferFile(dir.path() + "/t.opus", "t.opus", client.control(), kFtpRetrieve));
  // Finishing under 10 s shows that the client ended the transfer, not the server's 20 s loop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

// Lowers the largest file this process may write, and restores it.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    // SIGXFSZ's default action would kill the whole test process.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    // Only the soft limit is lowered. Keeping the hard limit lets the destructor raise the soft
    // limit back without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is restored before the handler, so SIGXFSZ stays ignored for as long as the lower
  // limit is in force.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  // Holds both the soft and hard limits from before, for restoring.
  rlimit old_{};
  // Whatever disposition SIGXFSZ had before, put back on destruction.
  sighandler_t oldHandler_;
};

// 256 KiB arrive while the process may write only 64 KiB. Writing the new copy fails locally even
// though the network side succeeds.
TEST(FtpClientTest, ALocalWriteErrorFailsTheRetrieveAndKeepsTheOldFile) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    s.Login();
    if (s.ExpectTransfer("RETR") && s.AcceptData()) {
      s.Send("150 here it comes\r\n");
      s.SendData(std::string(256 * 1024, 'a'));
      s.CloseData();
      s.Send("226 Transfer complete.\r\n");
    }
    EndSession(s);
  });
  TempDir dir;
  const std::string local = dir.path() + "/track.opus";
  WriteFile(local, "the good old track");
  FtpClient client(kQuick);
  ASSERT_TRUE(client.Connect(server.address()));
  ASSERT_TRUE(client.Login("musician", "secret12"));
  {
    // The limit covers only the transfer; the WriteFile before it and the ReadFile after it run
    // without it.
    ScopedFileSizeLimit limit(64 * 1024);
    EXPECT_FALSE(client.TransferFile(local, "track.opus", client.control(), kFtpRetrieve));
  }
  EXPECT_EQ(ReadFile(local), "the good old track");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"track.opus"});
  EXPECT_TRUE(client.Quit());
}

// The same rule as for retrieve, applied to uploads: a reset data connection fails the store
// despite a later 226.
TEST(FtpClientTest, AStoreCutShortFailsEvenWhenTheServerThenSays226) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    s.Login();
    if (s.ExpectTransfer("STOR") && s.AcceptData()) {
      s.Send("150 send it\r\n");
      s.ReadData(8192);
      s.CloseData(/*reset=*/true);
      s.Send("226 Transfer complete.\r\n");
    }
    EndSession(s);
  });
  TempDir dir;
  const std::string local = dir.path() + "/take.opus";
  // Three MiB is far more than the 8192 bytes the server reads, so the upload is still in progress
  // when the reset comes.
  WriteFile(local, std::string(3 * 1024 * 1024, 'b'));
  FtpClient client(kQuick);
  ASSERT_TRUE(client.Connect(server.address()));
  ASSERT_TRUE(client.Login("musician", "secret12"));
  EXPECT_FALSE(client.TransferFile(local, "temp/take.opus", client.control(), kFtpStore));
  EXPECT_TRUE(client.Quit());
}

// The server accepts but never greets, so Connect must give up within the time-out.
TEST(FtpClientTest, ASilentServerTimesOut) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) { s.Drain(); });
  FtpClient client(FtpTimeouts{1000, 200});
  EXPECT_FALSE(client.Connect(server.address()));
  EXPECT_EQ(client.LastReply(), "Timed out waiting for the server\n");
  EXPECT_FALSE(client.connected());
  // After a failed connect, Quit fails at once with this fixed text, and the test expects it
  // exactly.
  EXPECT_FALSE(client.Quit());
  EXPECT_EQ(client.LastReply(), "error: no anwser from server\n");
}

// Servers that keep talking without ever finishing a reply: the whole reply,
// not each byte of it, must come within the reply time-out, and a reply has
// a bounded number of lines of bounded length.
struct EndlessReply {
  // Used only to label the case in the trace.
  const char* name;
  std::string text;  // sent over and over
  size_t piece;      // bytes per send
  int intervalMs;    // between sends
};
// Four shapes: continuation lines arriving slowly, continuation lines at full speed, a multi-line
// reply one byte at a time, and a single line that never ends.
const EndlessReply kEndlessReplies[] = {
    {"a 220- greeting line every 100 ms", "220-still here\r\n", 16, 100},
    {"a 220- greeting at full speed", "220-still here\r\n", 16 * 256, 0},
    {"a multi-line reply one byte every 200 ms", "220-slow\r\n", 1, 200},
    {"one endless line at full speed", std::string(1024, 'x'), 1024, 0},
};

TEST(FtpClientTest, AReplyThatNeverEndsFailsWithinTheReplyTimeOut) {
  for (const auto& c : kEndlessReplies) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> clientLeft{false};
    ScriptedFtpServer server([&](ScriptedFtpSession& s) {
      // Stream's result is stored for the check made after the server has gone idle.
      clientLeft = s.Stream(c.text, c.piece, std::chrono::milliseconds(c.intervalMs), std::chrono::seconds(20));
    });
    FtpClient client(FtpTimeouts{2000, 1000});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Connect(server.address()));
    const auto took = std::chrono::steady_clock::now() - start;
    // Well inside the server's 20 s of talking (a deadline, with room for a
    // loaded machine).
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(client.connected());
    // Waiting for the server to go idle means clientLeft has been written before it is read.
    EXPECT_TRUE(bm::test::WaitFor([&] { return server.Idle(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(clientLeft.load());
  }
}

// The server accepts the data connection and then sends nothing, on either connection.
TEST(FtpClientTest, AServerFallingSilentDuringATransferTimesOutAndEndsTheConnection) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    s.Login();
    if (s.ExpectTransfer("RETR")) s.AcceptData();  // and then nothing
    s.Drain();
  });
  TempDir dir;
  FtpClient client(FtpTimeouts{1000, 300});
  ASSERT_TRUE(client.Connect(server.address()));
  ASSERT_TRUE(client.Login("musician", "secret12"));
  EXPECT_FALSE(client.TransferFile(dir.path() + "/t.opus", "t.opus", client.control(), kFtpRetrieve));
  // After this time-out the client no longer counts itself connected.
  EXPECT_FALSE(client.connected());
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

// A command carrying CR, LF or NUL could make the server see two commands. The client has to
// refuse such commands before anything is sent.
TEST(FtpClientTest, CommandsHoldingLineBreaksOrNulAreRefused) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    s.Login();
    // Read returns an empty line once the client has gone, which ends the loop.
    for (std::string line = s.Read(); !line.empty(); line = s.Read()) {
      if (line == "QUIT") {
        s.Send("221 bye\r\n");
        break;
      }
      // RNFR gets 350 so that Rename's first step succeeds and its second step would go out.
      s.Send(line.rfind("RNFR", 0) == 0 ? "350 ready\r\n" : "200 ok\r\n");
    }
    s.Drain();
  });
  FtpClient client(kQuick);
  ASSERT_TRUE(client.Connect(server.address()));
  ASSERT_TRUE(client.Login("musician", "secret12"));
  // CR LF, bare LF, bare CR and NUL each try to split off a DELE. The NUL string needs an explicit
  // length of 11.
  const std::string smuggled[] = {"NOOP\r\nDELE x", "NOOP\nDELE x", "NOOP\rDELE x", std::string("NOOP\0DELE x", 11)};
  for (const auto& text : smuggled) EXPECT_FALSE(client.SendCommand(text, '2', client.control()));
  TempDir dir;
  // The same check applies to the remote path of a transfer.
  EXPECT_FALSE(client.TransferFile(dir.path() + "/a", "a\r\nDELE b", client.control(), kFtpRetrieve));
  // Here the bad bytes are in the rename target; in the next call they are in its source.
  EXPECT_FALSE(client.Rename("a", "b\nDELE c"));
  EXPECT_FALSE(client.Rename(std::string("a\0DELE d", 8), "b"));
  EXPECT_TRUE(client.SendCommand("NOOP", '2', client.control()));  // still usable
  EXPECT_TRUE(client.Quit());
  // None of the attempts reached the server as a DELE.
  EXPECT_FALSE(HasCommand(server.commands(), "DELE"));
}

// A remote path of 250 bytes reaches STOR; 251 is refused right after TYPE.
TEST(FtpClientTest, RemotePathLengthLimitOfTheTransferCommand) {
  for (size_t length : {250u, 251u}) {
    SCOPED_TRACE(length);
    ScriptedFtpServer server([](ScriptedFtpSession& s) {
      s.Login();
      for (std::string line = s.Read(); !line.empty(); line = s.Read()) {
        if (line == "QUIT") {
          s.Send("221 bye\r\n");
          break;
        }
        // PASV opens a real passive listener so the 250-byte case gets as far as STOR.
        if (line == "PASV") s.Send(ScriptedFtpSession::PasvReply(s.OpenPassive()));
        else if (line.rfind("STOR", 0) == 0) s.Send("553 not allowed\r\n");
        else s.Send("200 ok\r\n");
      }
      s.Drain();
    });
    TempDir dir;
    WriteFile(dir.path() + "/take.opus", "take");
    FtpClient client(kQuick);
    ASSERT_TRUE(client.Connect(server.address()));
    ASSERT_TRUE(client.Login("musician", "secret12"));
    EXPECT_FALSE(client.TransferFile(dir.path() + "/take.opus", std::string(length, 'p'), client.control(), kFtpStore));
    EXPECT_TRUE(client.Quit());
    auto commands = server.commands();
    // STOR is refused with 553, so both cases fail; only the command record tells them apart.
    EXPECT_EQ(HasCommand(commands, "STOR"), length == 250);
    EXPECT_EQ(HasCommand(commands, "PASV"), length == 250);  // nothing after TYPE for 251
    EXPECT_TRUE(HasCommand(commands, "TYPE I"));
  }
}

TEST(FtpClientTest, WithoutAConnectionEveryCommandFailsAtOnce) {
  TempDir dir;
  FtpClient client(kQuick);
  // The port was free a moment ago, so nothing should be listening and the connect is refused.
  const int closedPort = bm::test::FreeTcpPort();
  EXPECT_FALSE(client.Connect("127.0.0.1:" + std::to_string(closedPort)));
  // Three more ways an address cannot be reached: a service name that does not resolve, port 0,
  // and an empty host.
  EXPECT_FALSE(client.Connect("127.0.0.1:no-such-service-here"));
  EXPECT_FALSE(client.Connect("127.0.0.1:0"));
  EXPECT_FALSE(client.Connect(":21"));
  // Each command below fails without any server to talk to.
  EXPECT_FALSE(client.Login("musician", "secret12"));
  EXPECT_FALSE(client.TransferFile(dir.path() + "/t", "t", client.control(), kFtpRetrieve));
  EXPECT_TRUE(FilesIn(dir.path()).empty());
  EXPECT_FALSE(client.Rename("a", "b"));
  EXPECT_FALSE(client.Quit());
  EXPECT_EQ(client.LastReply(), "error: no anwser from server\n");
}

// The address uses a host name rather than a numeric address, so it has to be resolved before
// connecting.
TEST(FtpClientTest, AHostNameIsResolved) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    s.Send("220 ready\r\n");
    EndSession(s);
  });
  FtpClient client(kQuick);
  // The name is joined with the server's port in the same "host:port" form as server.address().
  EXPECT_TRUE(client.Connect("localhost:" + std::to_string(server.port())));
  EXPECT_TRUE(client.Quit());
}

// Every case is rejected before PASV, even though the server would answer anything with 200.
TEST(FtpClientTest, AMissingLocalFileOrUnusedAccessTypeFails) {
  ScriptedFtpServer server([](ScriptedFtpSession& s) {
    s.Login();
    for (std::string line = s.Read(); !line.empty(); line = s.Read()) {
      if (line == "QUIT") {
        s.Send("221 bye\r\n");
        break;
      }
      s.Send("200 ok\r\n");
    }
    s.Drain();
  });
  TempDir dir;
  FtpClient client(kQuick);
  ASSERT_TRUE(client.Connect(server.address()));
  ASSERT_TRUE(client.Login("musician", "secret12"));
  // Storing a local file that does not exist fails.
  EXPECT_FALSE(client.TransferFile(dir.path() + "/missing.opus", "t", client.control(), kFtpStore));
  // An empty remote path is refused with its own message.
  EXPECT_FALSE(client.TransferFile(dir.path() + "/x", "", client.control(), kFtpRetrieve));
  EXPECT_EQ(client.LastReply(), "Missing path argument for file transfer\n");
  // kFtpRetrieveAppend, open type 5, is not accepted by TransferFile, just like the unknown type
  // 9.
  EXPECT_FALSE(client.TransferFile(dir.path() + "/x", "t", client.control(), kFtpRetrieveAppend));
  EXPECT_EQ(client.LastReply(), "Invalid open type 5\n");
  EXPECT_FALSE(client.TransferFile(dir.path() + "/x", "t", client.control(), 9));
  EXPECT_EQ(client.LastReply(), "Invalid open type 9\n");
  EXPECT_TRUE(client.Quit());
  // No data connection was ever requested.
  EXPECT_FALSE(HasCommand(server.commands(), "PASV"));
  // A refused retrieve creates no local file.
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

}  // namespace
}  // namespace quvo::utilities
