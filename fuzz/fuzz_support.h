#pragma once
// What every harness shares: quiet logging, a scratch folder, checks.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quvo::fuzz {

// Every record is still built and has its secrets removed (that code takes
// outside text too), but nothing is written anywhere; standard output (which
// some parsers echo to) goes to /dev/null. Call once, from
// LLVMFuzzerInitialize.
void QuietLogging();

// A folder of its own under $TMPDIR (else /tmp) for the process, removed with
// everything in it at exit.
const std::string& ScratchDir();

// A check that holds for every input; a failure is a finding.
[[noreturn]] void Fail(const char* what);
inline void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

}  // namespace quvo::fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
