/*
 * Shared harness setup: logging that still runs its full redaction path but writes nothing, a
 * scratch folder for the process made on first use and removed at exit, and checks that abort.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <boost/log/core.hpp>

#include "common/logging.h"

namespace quvo::fuzz {

void QuietLogging() {
  boost::log::core::get()->set_logging_enabled(false);
  logging::SetMinimumSeverity(logging::All);
  logging::SetLoggingEnabled(true);
  if (!std::freopen("/dev/null", "w", stdout)) std::perror("fuzz: stdout to /dev/null");
}

namespace {

// Never destroyed: the exit handler that removes the folder runs after
// static destructors may have.
const std::string* MakeScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/bm-fuzz-XXXXXX";
  // mkdtemp fills in the XXXXXX in place; without a folder no harness can run, so a failure
  // aborts.
  if (!::mkdtemp(pattern.data())) {
    std::perror("fuzz: mkdtemp");
    std::abort();
  }
  static const std::string* dir = new std::string(pattern);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
  });
  return dir;
}

}  // namespace

const std::string& ScratchDir() {
  // Made on the first call only; later calls return the same folder.
  static const std::string* dir = MakeScratchDir();
  return *dir;
}

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: check failed: %s\n", what);
  std::abort();
}

}  // namespace quvo::fuzz
