/*
 * Helpers for tests on a Linux host. They cover a temporary directory and environment overrides
 * that undo themselves in their destructors, picking and probing loopback TCP ports, and running a
 * callback in a named network namespace. They also spawn and stop child processes and read small
 * files and /proc entries. A static initializer puts the source and build directories in the
 * environment before main. ChildProcess keeps one pid in pid_ and sets it to -1 once the child is
 * reaped, after which Running, Signal, Wait and Stop do nothing.
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace bm::test {
namespace {

// Runs before main: tests find the source and build trees in the environment
// whether ctest or a developer starts them.
const bool kTreesInEnvironment = [] {
  ::setenv("BM_SOURCE_DIR", BM_TEST_SOURCE_DIR, 0);
  ::setenv("BM_BINARY_DIR", BM_TEST_BINARY_DIR, 0);
  // Overwrite is 0, so values already set by the caller win.
  return true;
}();

}  // namespace

TempDir::TempDir() {
  char pattern[] = "/tmp/bmtest-XXXXXX";
  // mkdtemp fills in the XXXXXX in place. On failure path_ is empty and the destructor removes
  // nothing.
  char* made = ::mkdtemp(pattern);
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The previous value is saved first, so the destructor can restore it, or unset the name if it
  // was absent; a nullopt value unsets it now.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

// The initializers use dir_.path(), so dir_ must be constructed before data_, config_ and home_.
ScopedXdgHome::ScopedXdgHome()
    : data_("XDG_DATA_HOME", dir_.path() + "/data"),
      config_("XDG_CONFIG_HOME", dir_.path() + "/config"),
      home_("HOME", dir_.path()) {}

int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, read back by getsockname. The socket is closed
  // before returning, so the port is only likely to still be free.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForTcpPort(int port, std::chrono::milliseconds timeout) {
  return WaitFor(
      [port] {
        // Each attempt uses a fresh socket. Success means something accepted a connection on
        // loopback at that port.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        return ok;
      },
      timeout);
}

bool InNetworkNamespace(const std::string& name, const std::function<void()>& fn) {
  bool joined = false;
  // setns affects only the calling thread, so a throwaway thread enters the namespace and runs fn,
  // leaving the caller's thread where it was. If the file cannot be opened or setns fails, fn is
  // not run and false is returned.
  std::thread([&] {
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (joined) fn();
  }).join();
  return joined;
}

ChildProcess::~ChildProcess() { Stop(); }

void RestoreQuitSignalDefaults() {
  // Ignored signal dispositions survive exec, so this keeps a quit signal ignored by the test
  // process from being ignored in the child too.
  for (int quit : {SIGTERM, SIGINT, SIGHUP}) ::signal(quit, SIG_DFL);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                         const std::string& logPath) {
  if (argv.empty()) return false;
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // stdout and stderr go to logPath, opened for appending, or to /dev/null. stdin comes from
    // /dev/null.
    int out = logPath.empty() ? ::open("/dev/null", O_WRONLY)
                              : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    // Entries are "NAME=value". putenv keeps the pointer, and the strings live until exec replaces
    // the process.
    for (const auto& e : extraEnv) ::putenv(const_cast<char*>(e.c_str()));
    RestoreQuitSignalDefaults();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG returns at once. When the pid comes back the child is reaped; a waitpid error still
  // reports it as running.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The loop polls every 5 ms until the child is reaped or the deadline passes, and returns the
  // raw waitpid status.
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM gets two seconds, then SIGKILL gets two more.
  if (!Wait(std::chrono::seconds(2))) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(2));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable folder gives an empty list instead of throwing, and the names are
  // sorted.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // This is false if the file could not be opened or written.
  return static_cast<bool>(out);
}

long OpenDescriptors(pid_t pid) {
  // This process's count is taken while the listing holds one more.
  const long listing = pid == 0 ? 1 : 0;
  // Listing /proc/self/fd opens one more descriptor, so 5 entries for this process count as 4;
  // another pid's entries count as they are.
  const size_t entries = FilesIn("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/fd").size();
  return static_cast<long>(entries) - listing;
}

std::pair<std::string, std::string> OpenFileLimits(const std::string& limitsFile) {
  std::ifstream limits(limitsFile);
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // This matches a /proc limits line starting "Max open files" (14 characters); the next two
    // whitespace-separated fields are the soft and hard limits. Without such a line the pair is
    // empty.
    std::istringstream fields(line.substr(14));
    std::pair<std::string, std::string> softHard;
    fields >> softHard.first >> softHard.second;
    return softHard;
  }
  return {};
}

}  // namespace bm::test
