#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/autostart.h"
#include "platform/descriptors.h"
#include "platform/folders.h"
#include "platform/processes.h"
#include "platform/quit_signals.h"
#include "platform/settings.h"
#include "tests/support/test_support.h"

namespace quvo::platform {
namespace {

TEST(FoldersTest, XdgVariablesThenHomeThenNothing) {
  {
    bm::test::ScopedEnv data("XDG_DATA_HOME", "/x/data");
    bm::test::ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
    EXPECT_EQ(DataHome(), "/x/data");
    EXPECT_EQ(ConfigHome(), "/x/config");
  }
  {
    bm::test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    bm::test::ScopedEnv config("XDG_CONFIG_HOME", "relative/ignored");
    bm::test::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(DataHome(), "/home/u/.local/share");
    EXPECT_EQ(ConfigHome(), "/home/u/.config");
  }
  {
    bm::test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    bm::test::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(DataHome(), "");
  }
}

TEST(AutostartTest, EntryRoundTripsAwkwardProgramPaths) {
  const std::string paths[] = {
      "/opt/brindlemoor client/bin/brindlemoor-client",
      "/home/o\"brien/bin/client",
      "/tmp/with $dollar `tick` back\\slash 100%/client",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    bm::test::ScopedXdgHome xdg;
    EXPECT_FALSE(AutostartEntryExists());
    ASSERT_TRUE(WriteAutostartEntry(path));
    EXPECT_TRUE(AutostartEntryExists());
    EXPECT_EQ(AutostartEntryPath(), xdg.config() + "/autostart/brindlemoor_client.desktop");
    auto command = ReadAutostartCommand();
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(*command, (std::vector<std::string>{path, "-autostart"}));
    ASSERT_TRUE(RemoveAutostartEntry());
    EXPECT_FALSE(AutostartEntryExists());
    EXPECT_FALSE(RemoveAutostartEntry());  // nothing left to remove
  }
}

TEST(AutostartTest, ExecQuotingFollowsTheDesktopEntryRules) {
  EXPECT_EQ(QuoteExecArgument("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(QuoteExecArgument("/a\"b"), "\"/a\\\\\"b\"");
  EXPECT_EQ(QuoteExecArgument("/a\\b"), "\"/a\\\\\\\\b\"");
  EXPECT_EQ(QuoteExecArgument("/50%"), "\"/50%%\"");
  EXPECT_FALSE(ParseExecLine("\"/unterminated").has_value());
  EXPECT_FALSE(WriteAutostartEntry("/bad\nname"));
}

TEST(SettingsTest, SavedFileIsPrivateAndReadsBack) {
  bm::test::ScopedXdgHome xdg;
  Settings settings;
  settings.Set("ftp.host", "127.0.0.1:2121");
  settings.Set("ftp.password", "secret=with=equals");
  settings.Set("bridge.port", "5075");
  ASSERT_TRUE(settings.SaveTo(Settings::DefaultPath()));
  struct stat st {};
  ASSERT_EQ(::stat(Settings::DefaultPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Settings loaded = Settings::Load();
  EXPECT_EQ(loaded.GetOr("ftp.host", ""), "127.0.0.1:2121");
  EXPECT_EQ(loaded.GetOr("ftp.password", ""), "secret=with=equals");
  EXPECT_EQ(loaded.GetInt("bridge.port", 5074), 5075);
  EXPECT_EQ(loaded.GetInt("missing", 5074), 5074);
  EXPECT_FALSE(loaded.Get("ftp.user").has_value());
}

TEST(SettingsTest, CommentsBlanksAndBadNumbersAreTolerated) {
  bm::test::TempDir dir;
  std::string path = dir.path() + "/s.ini";
  bm::test::WriteFile(path, "# comment\n\n[section]\n  bridge.port = 12x \nnot a pair\nftp.user= u \n");
  Settings s = Settings::LoadFrom(path);
  EXPECT_EQ(s.GetInt("bridge.port", 5074), 5074);
  EXPECT_EQ(s.GetOr("ftp.user", ""), "u");
}

TEST(ProcessesTest, CountsRunningCopiesByExactExecutableName) {
  bm::test::TempDir dir;
  std::string name = "bmcount-" + std::to_string(::getpid());
  std::string upper = "BMCOUNT-" + std::to_string(::getpid());
  auto copy = [&](const std::string& folder, const std::string& file) {
    std::filesystem::create_directories(dir.path() + "/" + folder);
    std::string to = dir.path() + "/" + folder + "/" + file;
    std::filesystem::copy_file("/bin/sleep", to);
    ::chmod(to.c_str(), 0755);
    return to;
  };
  std::string a = copy("a", name), b = copy("b b", name), other = copy("c", upper);
  EXPECT_EQ(CountProcessesNamed(name), 0);
  bm::test::ChildProcess p1, p2, p3;
  // The copy whose name differs only in case runs first, so the counts below
  // are taken while it runs.
  ASSERT_TRUE(p3.Start({other, "30"}));
  ASSERT_TRUE(bm::test::WaitFor([&] { return CountProcessesNamed(upper) == 1; }));
  ASSERT_TRUE(p1.Start({a, "30"}));
  ASSERT_TRUE(bm::test::WaitFor([&] { return CountProcessesNamed(name) == 1; }));
  ASSERT_TRUE(p2.Start({b, "30"}));
  ASSERT_TRUE(bm::test::WaitFor([&] { return CountProcessesNamed(name) == 2; }));
  EXPECT_EQ(CountProcessesNamed(upper), 1);
  p1.Stop();
  EXPECT_TRUE(bm::test::WaitFor([&] { return CountProcessesNamed(name) == 1; }));
}

TEST(ProcessesTest, OwnExecutableIsFoundAndCounted) {
  std::string self = ExecutablePath();
  ASSERT_FALSE(self.empty());
  std::string base = self.substr(self.find_last_of('/') + 1);
  EXPECT_GE(CountProcessesNamed(base), 1);
}

// In a child process of the test's own, since it changes the signal mask:
// a SIGTERM, a SIGINT and a SIGHUP sent to the process wait in the
// descriptor (the process goes on), and a child it forks has them unblocked
// again.
TEST(QuitSignalsTest, SignalsWaitInTheDescriptorAndForkedChildrenGetThemUnblocked) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = TakeQuitSignalsAsDescriptor();
    if (fd < 0) _exit(10);
    if (ReadQuitSignals(fd)) _exit(11);  // nothing yet
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGINT);
    kill(getpid(), SIGHUP);
    if (!ReadQuitSignals(fd)) _exit(12);
    if (ReadQuitSignals(fd)) _exit(13);  // all were read at once
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      _exit(sigismember(&mask, SIGTERM) || sigismember(&mask, SIGINT) || sigismember(&mask, SIGHUP) ? 1 : 0);
    }
    int status = 0;
    if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild) _exit(14);
    _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DescriptorsTest, FreeCountFollowsOpensAndTheSoftLimitIsRaisedToTheHardOne) {
  const long free = FreeDescriptors();
  ASSERT_GT(free, 1);
  const int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FreeDescriptors(), free - 1);
  EXPECT_TRUE(DescriptorsFree(free - 1));
  EXPECT_FALSE(DescriptorsFree(free));
  ::close(fd);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_NE(saved.rlim_max, RLIM_INFINITY);
  rlimit lowered = saved;
  lowered.rlim_cur = saved.rlim_max / 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const long raised = RaiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(raised, static_cast<long>(saved.rlim_max));
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

// A program the client opens (a browser, by the link of its window) gets the
// soft limit the client was started with, not the raised one: a program
// started with 1024 may use select(). Through GLib's launch of a URI's
// default handler, as the window opens a link: a handler of the test's own
// writes its limits to a file. In a child of the test's own, since it changes
// the limit, and so that GLib reads the test's folders (this program calls
// GLib nowhere else, so nothing of it is cached before the fork).
TEST(DescriptorsTest, AProgramOpenedByALinkGetsTheSoftLimitTheProcessWasStartedWith) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 1024u) << "the hard limit leaves nothing to raise";
  bm::test::TempDir dir;
  const std::string limitsFile = dir.path() + "/limits";
  std::filesystem::create_directories(dir.path() + "/data/applications");
  std::filesystem::create_directories(dir.path() + "/config");
  ASSERT_TRUE(bm::test::WriteFile(dir.path() + "/data/applications/limits-probe.desktop",
                                  "[Desktop Entry]\nType=Application\nName=Limits probe\n"
                                  "Exec=sh -c \"cat /proc/self/limits > " + limitsFile + ".part && mv " +
                                      limitsFile + ".part " + limitsFile + "\" %u\n"
                                      "MimeType=x-scheme-handler/http;\n"));
  ASSERT_TRUE(bm::test::WriteFile(dir.path() + "/config/mimeapps.list",
                                  "[Default Applications]\nx-scheme-handler/http=limits-probe.desktop\n"));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the test's folders; no desktop session is reached.
    setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir.path() + "/none").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir.path() + "/none").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    rlimit started = saved;
    started.rlim_cur = 1024;
    if (setrlimit(RLIMIT_NOFILE, &started) != 0) _exit(10);
    if (RaiseDescriptorLimit() != static_cast<long>(saved.rlim_max)) _exit(11);
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri("http://example.invalid/", nullptr, &error);
    if (error) g_printerr("%s\n", error->message);
    _exit(launched ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(bm::test::WaitFor([&] { return std::filesystem::exists(limitsFile); })) << "the handler did not run";
  const auto [soft, hard] = bm::test::OpenFileLimits(limitsFile);
  EXPECT_EQ(soft, "1024");
  EXPECT_EQ(hard, std::to_string(saved.rlim_max));
}

}  // namespace
}  // namespace quvo::platform
