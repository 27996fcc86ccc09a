#pragma once
// The options window: one check button, start the client with the desktop
// session. The window system lives in subclasses (GTK, headless).
//
// Threads: main thread only.
#include "app/main_window.h"

namespace quvo::app {

class MainWnd;

class OptionsWindow {
 public:
  static constexpr int kWidth = 252;
  static constexpr int kHeight = 108;

  virtual ~OptionsWindow() = default;

  void RegisterObserver(MainWndCallback* callback) { callback_ = callback; }

  // Builds the (hidden) window; owner is the main window.
  virtual bool Create(MainWnd* owner) = 0;
  // Sets the check button without reporting it as the user's choice.
  virtual void SetLaunchAtStartupChecked(bool checked) = 0;
  virtual bool IsLaunchAtStartupChecked() const = 0;
  // Top left corner in screen pixels.
  virtual void ShowAt(int x, int y) = 0;
  virtual void Hide() = 0;
  virtual bool IsVisible() const = 0;
  // What a click of the user on the check button does: flips it and reports
  // the new state to the callback.
  virtual void ClickCheckButton() = 0;
  virtual void Destroy() = 0;

 protected:
  // The user changed the check button: the callback learns its new state.
  void OnCheckButtonChanged() {
    if (callback_) callback_->SetLaunchAtStartup(IsLaunchAtStartupChecked());
  }

 private:
  MainWndCallback* callback_ = nullptr;
};

}  // namespace quvo::app
