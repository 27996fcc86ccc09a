#pragma once
// Starting the real program from a test. The program refuses to run while
// another process of the same name runs anywhere on the machine, so a start
// first waits until none is left, and a start that was refused (exit 0
// before writing a line) is tried again.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "tests/support/test_support.h"

namespace bm::test {

inline bool WaitForNoClientRunning() {
  return WaitFor([] { return quvo::platform::CountProcessesNamed("brindlemoor-client") == 0; },
                 std::chrono::seconds(60));
}

// Starts argv (which runs the program) until the program has written
// readyLine to logFile. False when it never gets there; the process is then
// left as it is for the test to inspect.
inline bool StartClient(ChildProcess& process, const std::vector<std::string>& argv, const std::string& outputPath,
                        const std::string& logFile, const std::string& readyLine) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    WaitForNoClientRunning();
    if (!process.Start(argv, {}, outputPath)) return false;
    bool ready = WaitFor([&] {
      return ReadFile(logFile).find(readyLine) != std::string::npos || !process.Running();
    }, std::chrono::seconds(30));
    if (ready && ReadFile(logFile).find(readyLine) != std::string::npos) return true;
    if (process.Running()) return false;
    // Ended without a log line: another instance was there after all.
    if (!ReadFile(logFile).empty()) return false;
  }
  return false;
}

// What a client that did not end when asked was doing: the last lines of its
// log, each thread's name, kernel wait and signals blocked and pending, with
// the threads' stacks when gdb is installed. For the failure message of a
// test that waited in vain.
inline std::string DescribeStuckClient(pid_t pid, const std::string& logFile, size_t logLines = 30) {
  std::ostringstream out;
  std::vector<std::string> lines;
  std::istringstream log(ReadFile(logFile));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  out << "the client (pid " << pid << ") did not end; the last lines of its log:\n";
  for (size_t i = lines.size() > logLines ? lines.size() - logLines : 0; i < lines.size(); ++i)
    out << "  " << lines[i] << "\n";
  auto first = [](const std::string& path) {
    std::string text = ReadFile(path);
    return text.substr(0, text.find('\n'));
  };
  std::error_code error;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(task, error)) {
    // Its signals blocked and pending; the process's pending, ignored and caught.
    std::string signals;
    std::istringstream status(ReadFile(entry.path().string() + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Sig", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
        signals += " " + line;
    out << "  thread " << entry.path().filename().string() << " " << first(entry.path().string() + "/comm")
        << " waits in " << first(entry.path().string() + "/wchan") << ";" << signals << "\n";
  }
  // Without gdb the shell's complaint goes to the same /dev/null: no stacks.
  const std::string gdb = "gdb -batch -p " + std::to_string(pid) + " -ex 'thread apply all bt' 2>/dev/null";
  if (FILE* pipe = ::popen(gdb.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.write(buffer, static_cast<std::streamsize>(n));
    ::pclose(pipe);
  }
  return out.str();
}

// Runs argv to its end (a start that is expected to fail); the wait status.
inline std::optional<int> RunClientToEnd(ChildProcess& process, const std::vector<std::string>& argv,
                                         const std::string& outputPath) {
  WaitForNoClientRunning();
  if (!process.Start(argv, {}, outputPath)) return std::nullopt;
  return process.Wait(std::chrono::seconds(15));
}

}  // namespace bm::test
