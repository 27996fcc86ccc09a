#pragma once
// The story of one end-to-end run, a line a step with its time since the
// start ("+3.21 s  a: login sent", "+4.02 s  b: CONNUP:1"). Every line is
// written to a file at once, so a run that hangs or is killed still leaves
// its story; the test prints the whole text when it fails.
//
// Threads: any; one lock.
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>

namespace bm::test {

class Transcript {
 public:
  // path: the file the lines go to (its folder is made, the file replaced).
  explicit Transcript(std::string path);
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // who: the actor ("a", "b", "test", "ftp"); what: what it did or saw.
  void Note(const std::string& who, const std::string& what);
  std::string Text() const;
  const std::string& path() const { return path_; }
  // Seconds since the transcript began.
  double Elapsed() const;

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const std::string path_;
  mutable std::mutex mutex_;
  std::string text_;
  std::ofstream file_;
};

// Where a test's artifacts go: <build>/test-artifacts/<folder>/<name>.
std::string TestArtifactPath(const std::string& folder, const std::string& name);

}  // namespace bm::test
