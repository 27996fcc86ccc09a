/*
 * Prepares and runs one client copy for a test. The constructor fixes the copy's name; Start then
 * lays out folders under dir_, copies the program, writes the settings and driver registry,
 * launches the copy through env (inside ip netns exec when a namespace is set) and waits until it
 * is ready. Terminate and the log readers are used after Start, and the destructor stops a copy
 * that is still running.
 */
#include "tests/app/client_copy.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace bm::test {
namespace {

// BM_BINARY_DIR must be set in the test's environment.
std::string ProgramPath() { return std::string(std::getenv("BM_BINARY_DIR")) + "/app/brindlemoor-client"; }

// Unique among the copies of every test run on this machine.
std::string CopyName(const std::string& tag) {
  static std::atomic<int> counter{0};
  // The pid separates parallel test processes, and the counter separates copies within one
  // process. For example, two copies tagged "a" in process 4321 are "bmc-a-4321-0" and
  // "bmc-a-4321-1".
  return "bmc-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

ClientCopyOptions LoopbackSessionOptions() {
  ClientCopyOptions options;
  options.settings["ice.local_addresses"] = "127.0.0.1";
  options.environment.push_back("WEBRTC_CONNECT=stun:127.0.0.1:" + std::to_string(FreeTcpPort()));
  return options;
}

RegisteredDriver TestSoundDriver(const std::string& key, const std::string& classId) {
  return {key, classId, BM_TEST_DRIVER_PATH};
}

ClientCopy::ClientCopy(const std::string& tag, ClientCopyOptions options)
    : tag_(tag), options_(std::move(options)) {
  if (options_.drivers.empty()) options_.drivers.push_back(TestSoundDriver());
  programName_ = CopyName(tag);
}

ClientCopy::~ClientCopy() {
  // Only a copy that was started and still runs is signalled. It gets 10 s after SIGTERM before
  // Terminate stops it.
  if (process_.pid() > 0 && process_.Running()) Terminate(std::chrono::seconds(10));
}

bool ClientCopy::Start(std::chrono::milliseconds timeout) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Errors are collected in ec and not checked here; a missing folder shows up when the copy or
  // the file writes below fail.
  fs::create_directories(dir_.path() + "/bin", ec);
  fs::create_directories(configHome() + "/brindlemoor", ec);
  fs::create_directories(dataHome(), ec);
  programPath_ = dir_.path() + "/bin/" + programName_;
  // A program copy already in place, as on a second Start, is reused rather than copied again.
  if (!fs::exists(programPath_) && !fs::copy_file(options_.program.empty() ? ProgramPath() : options_.program, programPath_, ec)) return false;

  bridgePort_ = FreeTcpPort();
  std::string settings = "bridge.port=" + std::to_string(bridgePort_) + "\n";
  for (const auto& [key, value] : options_.settings) settings += key + "=" + value + "\n";
  if (!WriteFile(configHome() + "/brindlemoor/settings.ini", settings)) return false;
  ::chmod((configHome() + "/brindlemoor/settings.ini").c_str(), 0600);

  std::string registry;
  for (const auto& driver : options_.drivers) {
    // One section per driver, for example "[Test Driver]" followed by description, clsid and path
    // lines.
    registry += "[" + driver.key + "]\ndescription=" + driver.key + "\nclsid=" + driver.classId +
                "\npath=" + driver.libraryPath + "\n";
  }
  const std::string registryPath = dir_.path() + "/drivers.ini";
  if (!WriteFile(registryPath, registry)) return false;

  std::vector<std::string> argv;
  if (!options_.networkNamespace.empty()) argv = {"ip", "netns", "exec", options_.networkNamespace};
  // env drops the display variables and points the XDG folders, HOME and the driver registry into
  // dir_. options_.environment comes after these assignments, so an entry with the same name
  // replaces them.
  argv.insert(argv.end(), {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "XDG_DATA_HOME=" + dataHome(),
                           "XDG_CONFIG_HOME=" + configHome(), "HOME=" + dir_.path(),
                           "BRINDLEMOOR_DRIVER_REGISTRY=" + registryPath});
  for (const auto& entry : options_.environment) argv.push_back(entry);
  argv.push_back(programPath_);
  for (const auto& argument : options_.arguments) argv.push_back(argument);
  if (!process_.Start(argv, {}, dir_.path() + "/output.txt")) return false;

  // The deadline is taken before the first wait, so the port wait gets only what is left of
  // timeout, but never less than 100 ms. For example, with a 30 s timeout and the main loop logged
  // at 28 s, the port wait gets 2 s.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool inLoop = WaitFor([&] { return LogHas("wWinMain() - Entering the main loop.") || !process_.Running(); },
                        timeout);
  if (!inLoop || !process_.Running()) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  left = std::max(left, std::chrono::milliseconds(100));
  if (options_.networkNamespace.empty()) return WaitForTcpPort(bridgePort_, left);
  bool listening = false;
  // The bridge listens on the namespace's loopback, so the port can only be probed from inside
  // that namespace.
  InNetworkNamespace(options_.networkNamespace, [&] { listening = WaitForTcpPort(bridgePort_, left); });
  return listening;
}

std::optional<int> ClientCopy::Terminate(std::chrono::milliseconds timeout, int signal) {
  if (process_.pid() <= 0) return std::nullopt;
  process_.Signal(signal);
  auto status = process_.Wait(timeout);
  // When the wait runs out, Stop is called and nullopt is still returned.
  if (!status) process_.Stop();
  return status;
}

bool ClientCopy::TerminateCleanly(std::chrono::milliseconds timeout) {
  auto status = Terminate(timeout);
  // A copy ended by a signal, or one that exited with a non-zero status, does not count as clean.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Each call reads the whole file again, so LogHas and every poll of WaitForLog see what has been
// written up to that moment.
std::string ClientCopy::Log() const { return ReadFile(logFile()); }

bool ClientCopy::LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

bool ClientCopy::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return LogHas(text); }, timeout);
}

std::string ClientCopy::Output() const { return ReadFile(dir_.path() + "/output.txt"); }

}  // namespace bm::test
