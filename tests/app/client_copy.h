#pragma once
// A client process for end-to-end tests: a copy of the program under a name
// of its own (the program refuses to run twice under one name, so copies run
// side by side and beside a developer's client), headless, with its own XDG
// folders, settings file (bridge port, FTP settings, ...) and driver registry
// (the tests' sound driver by default, which then runs with its defaults: a
// 1 kHz tone on input 1, 48000 Hz, 480-frame buffers, real time).
//
// Threads: the test's thread only.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace bm::test {

struct RegisteredDriver {
  std::string key;          // section name, also the shown name
  std::string classId;      // "{...}"
  std::string libraryPath;  // the driver's shared library
};

struct ClientCopyOptions {
  // Settings besides bridge.port (for example ftp.host, ftp.user,
  // ftp.password, bridge.allowed_origins).
  std::map<std::string, std::string> settings;
  // Written to the copy's driver registry, in order. Empty: the tests'
  // sound driver alone.
  std::vector<RegisteredDriver> drivers;
  // "NAME=value" added to the program's environment.
  std::vector<std::string> environment;
  std::vector<std::string> arguments;
  // The name of a network namespace (ip netns) to run the copy in; its
  // bridge then listens on that namespace's loopback (reach it with
  // InNetworkNamespace). Empty: the test's own network.
  std::string networkNamespace;
  // The program to copy; empty: this build's client. Benchmarks set it to
  // run another build side by side.
  std::string program;
};

// Options for a copy that takes part in a session on loopback only: ICE
// gathers from 127.0.0.1 alone and asks a STUN server there (where nothing
// answers), so no packet leaves the machine.
ClientCopyOptions LoopbackSessionOptions();

// The tests' sound driver as a registry entry.
RegisteredDriver TestSoundDriver(const std::string& key = "Test Driver",
                                 const std::string& classId = "{6d1f3a52-0c4e-4b7a-9e21-5a8c0f3d7b10}");

class ClientCopy {
 public:
  // tag: a short word that tells the copies of one test apart ("a", "b").
  explicit ClientCopy(const std::string& tag, ClientCopyOptions options = {});
  ~ClientCopy();
  ClientCopy(const ClientCopy&) = delete;
  ClientCopy& operator=(const ClientCopy&) = delete;

  // Starts the copy and waits until its main loop runs and its bridge
  // listens. False when it does not get there (see Output()).
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGTERM (or the signal given) and the wait status (nullopt when it did
  // not end in time; it is then killed).
  std::optional<int> Terminate(std::chrono::milliseconds timeout = std::chrono::seconds(30), int signal = SIGTERM);
  // Exited by itself with status 0 after SIGTERM.
  bool TerminateCleanly(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool Running() { return process_.Running(); }
  pid_t pid() const { return process_.pid(); }

  int bridgePort() const { return bridgePort_; }
  const std::string& programName() const { return programName_; }
  std::string dataHome() const { return dir_.path() + "/data"; }
  std::string configHome() const { return dir_.path() + "/config"; }
  std::string musicFolder() const { return dataHome() + "/brindlemoor/Music"; }
  std::string logFile() const { return dataHome() + "/brindlemoor/logging/current_log/logfile00.log"; }
  // The log file's text (what the copy has written so far).
  std::string Log() const;
  bool LogHas(const std::string& text) const;
  // Waits until the log file holds text.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // What the copy wrote to its standard output and error.
  std::string Output() const;

 private:
  std::string tag_;
  ClientCopyOptions options_;
  TempDir dir_;
  std::string programName_;
  std::string programPath_;
  int bridgePort_ = 0;
  ChildProcess process_;
};

}  // namespace bm::test
