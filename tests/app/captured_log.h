#pragma once
// The shared log capture at the logger's current minimum.
#include "common/logging.h"
#include "tests/support/log_capture.h"

namespace bm::test {

class CapturedLog : public LogCapture {
 public:
  CapturedLog() : LogCapture(quvo::logging::MinimumSeverity()) {}
};

}  // namespace bm::test
