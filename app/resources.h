#pragma once
// Where the client's pictures live: <program folder>/../share/brindlemoor-client
// (installed, and in the build tree), else the source tree's resources/.
#include <string>

namespace quvo::app {

std::string ResourceFolder();
// The tray icon's theme name; its files are <name>.png and <name>-<size>.png.
inline constexpr char kIconName[] = "brindlemoor-client";
// Full paths of the icon in one size (16, 32, 48, 64 or 128) and of the
// picture drawn in the main window.
std::string IconPath(int size);
std::string PicturePath();

}  // namespace quvo::app
