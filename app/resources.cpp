/*
 * Builds picture paths from a folder chosen again on every call: the share folder beside the
 * program if its plain icon exists, else the source tree's resources.
 */
#include "app/resources.h"

#include <filesystem>

#include "common/utilities.h"
#include "common/version.h"

namespace quvo::app {

std::string ResourceFolder() {
  std::error_code ec;
  std::filesystem::path program(quvo::utilities::ModulePath());
  std::filesystem::path beside = program.parent_path() / ".." / "share" / "brindlemoor-client";
  if (std::filesystem::is_regular_file(beside / (std::string(kIconName) + ".png"), ec))
    return beside.lexically_normal().string();
  return std::string(BM_SOURCE_DIR) + "/resources";
}

std::string IconPath(int size) {
  // Size 64 is the plain icon: 64 gives brindlemoor-client.png, 16 gives
  // brindlemoor-client-16.png.
  if (size == 64) return ResourceFolder() + "/" + kIconName + ".png";
  return ResourceFolder() + "/" + kIconName + "-" + std::to_string(size) + ".png";
}

std::string PicturePath() { return ResourceFolder() + "/" + kIconName + "-picture.png"; }

}  // namespace quvo::app
