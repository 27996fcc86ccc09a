#pragma once
// Starting the real program from a test. The program refuses to run while
// another process of the same name runs anywhere on the machine, so a start
// first waits until none is left, and a start that was refused (exit 0
// before writing a line) is tried again.
#include <sys/wait.h>

#include <chrono>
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

// Runs argv to its end (a start that is expected to fail); the wait status.
inline std::optional<int> RunClientToEnd(ChildProcess& process, const std::vector<std::string>& argv,
                                         const std::string& outputPath) {
  WaitForNoClientRunning();
  if (!process.Start(argv, {}, outputPath)) return std::nullopt;
  return process.Wait(std::chrono::seconds(15));
}

}  // namespace bm::test
