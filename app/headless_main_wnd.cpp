// The main window without a display: nothing is drawn; every step logs what
// a desktop would show. Main thread only.
#include <memory>

#include "app/main_wnd.h"
#include "common/logging.h"

namespace quvo::app {
namespace {

using quvo::logging::Error;
using quvo::logging::Info;
using quvo::logging::Log;

// Keeps the options window's state in three flags. ShowAt and ClickCheckButton do nothing until
// Create has run. Destroy clears created and visible but keeps the check state.
class HeadlessOptionsWindow : public OptionsWindow {
 public:
  bool Create(MainWnd*) override {
    created_ = true;
    return true;
  }
  void SetLaunchAtStartupChecked(bool checked) override { checked_ = checked; }
  bool IsLaunchAtStartupChecked() const override { return checked_; }
  // The position is ignored; only the title, the check button's text and its state are logged.
  void ShowAt(int, int) override {
    if (!created_) return;
    visible_ = true;
    Log(Info, std::string("OptionsWindow - No display: would show \"") + kOptionsTitle + "\" with \"" +
                  kLaunchAtStartupText + "\" " + (checked_ ? "checked." : "not checked."),
        FILLOG);
  }
  void Hide() override { visible_ = false; }
  bool IsVisible() const override { return visible_; }
  // Flips the flag before OnCheckButtonChanged so the callback gets the new state, e.g. unchecked
  // becomes checked and SetLaunchAtStartup receives true.
  void ClickCheckButton() override {
    if (!created_) return;
    checked_ = !checked_;
    OnCheckButtonChanged();
  }
  void Destroy() override {
    created_ = false;
    visible_ = false;
  }

 private:
  bool created_ = false;
  bool checked_ = false;
  bool visible_ = false;
};

class HeadlessMainWnd : public MainWnd {
 public:
  // The base class takes ownership of the headless options window.
  HeadlessMainWnd() : MainWnd(std::make_unique<HeadlessOptionsWindow>()) {}

  const char* WindowSystem() const override { return "headless"; }
  // Logs only between a successful Create and OnClose, because IsWindow gates it.
  void ShowMainWindow() override {
    if (!IsWindow()) return;
    Log(Info, "MainWnd - No display: would show the main window \"" + title_ + "\" with \"" + versionText_ +
                  "\" and the link " + link_ + ".",
        FILLOG);
  }

 protected:
  // Only stores the texts for ShowMainWindow's log line; it cannot fail, so MainWnd::Create always
  // goes on to the options window.
  bool CreateMainWindow(const std::string& title, const std::string& versionText,
                        const std::string& linkUri) override {
    title_ = title;
    versionText_ = versionText;
    link_ = linkUri;
    return true;
  }
  void AddTrayIcon(const std::string& tip) override {
    Log(Info, "MainWnd - No display: no tray icon (\"" + tip + "\").", FILLOG);
  }
  void ShowBalloonNow(const std::string& title, const std::string& text) override {
    Log(Info, "MainWnd::ShowBalloon() - No display: would show \"" + title + "\": \"" + text + "\".", FILLOG);
  }
  void HideMainWindow() override {}
  void DestroyMainWindow() override {}
  void RemoveTrayIcon() override {}
  // Error messages are logged at Error level, all others at Info.
  void ShowMessageBoxNow(const std::string& caption, const std::string& text, bool error) override {
    Log(error ? Error : Info, "MainWnd::MessageBox() - No display: " + caption + ": " + text, FILLOG);
  }
  // With no pointer, OptionsWindowPosition turns {0, 0} into {0 - 252 + 150, 0 - 108} = {-102,
  // -108}.
  WindowPosition PointerPosition() override { return {0, 0}; }

 private:
  std::string title_, versionText_, link_;
};

}  // namespace

// CreateMainWnd picks this when neither DISPLAY nor WAYLAND_DISPLAY is set to a non-empty value.
std::unique_ptr<MainWnd> CreateHeadlessMainWnd() { return std::make_unique<HeadlessMainWnd>(); }

}  // namespace quvo::app
