#pragma once
// The main window as the rest of the program sees it, and the callback through
// which it reports to the session controller.
//
// Threads: everything here runs on the main thread, except
// MainWindow::QueueUIThreadCallback, which any thread may call.
#include <memory>

#include "kit/message.h"

namespace quvo::app {

// Kit message id under which a UI-thread callback travels to the main thread
// (the main window is the message's handler).
constexpr uint32_t kUIThreadCallbackMessage = 0x8001;

class MainWndCallback {
 public:
  // Nothing in the program calls it; kept for the session controller's
  // interface.
  virtual void OnMainWndClose() = 0;
  // The user ticked (true) or unticked (false) the start-with-login option.
  virtual void SetLaunchAtStartup(bool enable) = 0;
  // Work handed to the main thread with QueueUIThreadCallback. Runs on the
  // main thread, inside its loop. The data (may be null) now belongs to the
  // callee.
  virtual void UIThreadCallback(int msgId, std::unique_ptr<talk_base::MessageData> data) = 0;
  virtual ~MainWndCallback() = default;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // The callback stays registered until replaced; it must outlive the window
  // or be replaced by nullptr.
  virtual void RegisterObserver(MainWndCallback* callback) = 0;
  // True from a successful Create until Close.
  virtual bool IsWindow() = 0;
  virtual void MessageBox(const char* caption, const char* text, bool error) = 0;
  virtual void SetLaunchAtStartupChecked(bool checked) = 0;
  virtual bool IsLaunchAtStartupChecked() = 0;
  // Any thread. Hands msgId and data to the callback's UIThreadCallback on
  // the main thread. The data is owned by the message from here on: freed
  // when the callback does not take it, and freed if the message never runs
  // (window gone, loop ended, no callback registered).
  virtual void QueueUIThreadCallback(int msgId, std::unique_ptr<talk_base::MessageData> data) = 0;
};

}  // namespace quvo::app
