#pragma once
// One sound-card driver as the web page sees it. The audio device builds the
// list; the browser bridge sends it to the page.
#include <string>

namespace webrtc {

struct DriverEntry {
  std::string name;
  // False once the device has marked the driver as failed.
  bool available = true;
};

}  // namespace webrtc
