/*
 * Holds one process-wide media engine maker behind a mutex; SetMediaEngineMaker replaces it, and
 * CreateMediaEngine copies it under the lock, then calls the copy with the lock released.
 */
#include "session/media_engine.h"

#include <mutex>

namespace cricket {
namespace {

std::mutex g_makerMutex;
MediaEngineMaker& Maker() {
  // Allocated once and never freed, so the maker outlives every static destructor at exit.
  static MediaEngineMaker* maker = new MediaEngineMaker();
  return *maker;
}

}  // namespace

void SetMediaEngineMaker(MediaEngineMaker maker) {
  std::lock_guard<std::mutex> lock(g_makerMutex);
  Maker() = std::move(maker);
}

std::unique_ptr<MediaEngineInterface> CreateMediaEngine() {
  MediaEngineMaker maker;
  {
    std::lock_guard<std::mutex> lock(g_makerMutex);
    maker = Maker();
  }
  // An empty maker, such as before any registration, gives a null engine.
  return maker ? maker() : nullptr;
}

}  // namespace cricket
