#pragma once
// A virtual X display (Xvfb) of the test's own, started and stopped by the
// fixture, and what the tests look at on it: top-level windows by title and
// a screenshot of the whole screen.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace bm::test {

struct XWindowInfo {
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

class XDisplay {
 public:
  // Starts "Xvfb -displayfd ... -screen 0 800x600x24 -nolisten tcp": the
  // server picks a free display number itself. False when it does not come up.
  bool Start(const std::string& workDir);
  ~XDisplay();
  const std::string& name() const { return name_; }

  // Top-level windows of the screen (children of the root window).
  std::vector<XWindowInfo> Windows();
  std::optional<XWindowInfo> ViewableWindow(const std::string& title);

  // The whole screen as 0xRRGGBB pixels, row by row; empty on failure.
  std::vector<uint32_t> Capture(int& width, int& height);
  // Writes pixels as a PNG file.
  static bool SavePng(const std::vector<uint32_t>& pixels, int width, int height, const std::string& path);

 private:
  ChildProcess server_;
  std::string name_;
};

}  // namespace bm::test
