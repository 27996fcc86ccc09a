#pragma once
// A module that wants to be called now and then on a process thread (the
// audio device module polls its device for warnings and errors).
#include <cstdint>

namespace webrtc {

class Module {
 public:
  // Milliseconds until Process wants to run again (0 or less: now).
  virtual int32_t TimeUntilNextProcess() = 0;
  virtual int32_t Process() = 0;

 protected:
  virtual ~Module() = default;
};

}  // namespace webrtc
