/*
 * Each line gets its elapsed time and is kept in memory and also written and flushed to the file;
 * Note and Text share one mutex.
 */
#include "tests/e2e/transcript.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace bm::test {

Transcript::Transcript(std::string path) : path_(std::move(path)) {
  std::error_code ec;
  // The error code is ignored, so if the folder can't be made, file_ stays closed and Note keeps
  // lines in memory only.
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  file_.open(path_, std::ios::trunc);
}

double Transcript::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Transcript::Note(const std::string& who, const std::string& what) {
  char time[32];
  // Elapsed 3.21 prints as "+  3.21 s  ".
  std::snprintf(time, sizeof(time), "+%6.2f s  ", Elapsed());
  const std::string line = time + who + ": " + what + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  text_ += line;
  if (file_) file_ << line << std::flush;
}

std::string Transcript::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

std::string TestArtifactPath(const std::string& folder, const std::string& name) {
  // If BM_BINARY_DIR is unset, paths start at the working directory, for example
  // ./test-artifacts/e2e/network_faults.txt.
  const char* build = std::getenv("BM_BINARY_DIR");
  return std::string(build ? build : ".") + "/test-artifacts/" + folder + "/" + name;
}

}  // namespace bm::test
