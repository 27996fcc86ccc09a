/*
 * Runs the part of the main window that every window system shares. Create records the calling kit
 * thread and drives the subclass's creation steps in order. OnClose tears those steps down once
 * and quits that thread's loop. Menu commands and UI-thread callbacks reach the main thread as kit
 * messages posted to this object, and OnMessage dispatches them by message id. The options window
 * is owned here and shares the registered callback. Free helpers place the windows and cut UTF-8
 * text to the tray and balloon limits.
 */
#include "app/main_wnd.h"

#include <cstdlib>

#include "common/logging.h"
#include "common/utilities.h"

namespace quvo::app {
namespace {

using quvo::logging::Error;
using quvo::logging::Info;
using quvo::logging::Log;
using quvo::logging::Warning;

// A queued UI-thread callback: the caller's id and its data, owned.
class UIThreadCallbackData : public talk_base::MessageData {
 public:
  UIThreadCallbackData(int msgId, std::unique_ptr<talk_base::MessageData> data)
      : msgId_(msgId), data_(std::move(data)) {}
  int msgId() const { return msgId_; }
  // Moves the data out and leaves the member empty, so the message deletes only the wrapper and
  // not data the callback now owns.
  std::unique_ptr<talk_base::MessageData> TakeData() { return std::move(data_); }

 private:
  int msgId_;
  std::unique_ptr<talk_base::MessageData> data_;
};


}  // namespace

WindowPosition MainWindowPosition(int desktopWidth, int desktopHeight) {
  // Example: a 1920x1080 desktop gives x = 960 - 200 = 760 and y = 540 - 210 - 100 = 230.
  return {desktopWidth / 2 - MainWnd::kWidth / 2, desktopHeight / 2 - MainWnd::kHeight / 2 - 100};
}

WindowPosition OptionsWindowPosition(WindowPosition pointer) {
  // Example: pointer (500, 400) gives (500 - 252 + 150, 400 - 108) = (398, 292), so the window
  // sits above the pointer and mostly to its left.
  return {pointer.x - OptionsWindow::kWidth + 150, pointer.y - OptionsWindow::kHeight};
}

// Counts lead bytes and cuts just before the lead byte of character maxChars + 1. Example: "héllo"
// with maxChars 2 stops at the second 'l' (byte 3) and returns "hé". With maxChars 0, any
// non-empty text yields "".
std::string TruncateUtf8(const std::string& text, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == maxChars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

MainWnd::MainWnd(std::unique_ptr<OptionsWindow> options) : options_(std::move(options)) {}

MainWnd::~MainWnd() = default;

bool MainWnd::Create(bool autostart) {
  // A repeat call builds nothing and reports whether the first call left a live window.
  if (created_) return IsWindow();
  // Stored before any window exists, so later posts and the quit in OnClose target the thread that
  // called Create; null when that thread is not a kit thread.
  mainThread_.store(talk_base::Thread::Current());
  if (!mainThread_.load())
    Log(Warning, "MainWnd::Create() - The calling thread is no kit thread: UI-thread callbacks will be dropped.",
        FILLOG);

  std::string version;
  quvo::utilities::GetClientVersion(version);
  const std::string link = quvo::utilities::ServiceWebAddress();
  if (!CreateMainWindow(kMainWndTitle, kVersionTextPrefix + version, link)) {
    Log(Error, std::string("MainWnd::Create() - The main window could not be created (") + WindowSystem() + ").",
        FILLOG);
    return false;
  }
  Log(Info, std::string("MainWnd::Create() - Main window created (") + WindowSystem() + ").", FILLOG);
  if (!options_->Create(this)) {
    Log(Error, "MainWnd::Create() - The options window could not be created.", FILLOG);
    // Undoes the main window so a failed Create leaves nothing behind. created_ stays false, so
    // OnClose later does nothing.
    DestroyMainWindow();
    return false;
  }
  // Set only after both windows exist. From here IsWindow is true, and ShowMainWindow and
  // ShowOptionsWindow act.
  created_ = true;
  AddTrayIcon(TruncateUtf8(kMainWndTitle, kTrayTipMaxChars));
  // The balloon is shown only when the user started the client, not at login.
  if (!autostart) ShowBalloon(kBalloonTitle, kBalloonTextPrefix + link);
  return IsWindow();
}

void MainWnd::OnClose() {
  // Before a successful Create there is nothing to tear down. The closed_ flag makes later calls
  // return, so the loop is quit only once.
  if (!created_ || closed_) return;
  closed_ = true;
  Log(Info, "MainWnd::OnClose()", FILLOG);
  // The windows are removed first and the tray icon last, and only then is the loop ended.
  options_->Destroy();
  DestroyMainWindow();
  Log(Info, "MainWnd::OnClose() - DestroyWindow() has successfully returned.", FILLOG);
  RemoveTrayIcon();
  Log(Info, "MainWnd::OnClose() - Shell_NotifyIcon() has successfully returned.", FILLOG);
  // The window is gone: the main loop ends (after the current message).
  if (talk_base::Thread* thread = mainThread_.load()) thread->Quit();
}

void MainWnd::OnCloseBox() {
  Log(Info, "MainWnd::OnMessage() - Retrieved system message WM_CLOSE: Minimizing MainWnd", FILLOG);
  HideMainWindow();
}

void MainWnd::OnMenuCommand(int commandId) {
  switch (commandId) {
    case kMenuClose:
    case kTrayMenuClose:
      OnClose();
      break;
    case kMenuOptions:
    case kTrayMenuOptions:
      ShowOptionsWindow();
      break;
    default:
      break;
  }
}

void MainWnd::PostMenuCommand(int commandId) {
  // Without a kit thread the command is not posted at all. When it is posted, the posted message
  // owns the new data.
  if (talk_base::Thread* thread = mainThread_.load())
    thread->Post(this, kMenuCommandMessage, new talk_base::TypedMessageData<int>(commandId));
}

void MainWnd::ShowOptionsWindow() {
  if (!IsWindow()) return;
  WindowPosition at = OptionsWindowPosition(PointerPosition());
  options_->ShowAt(at.x, at.y);
}

void MainWnd::ShowBalloon(const std::string& title, const std::string& text) {
  ShowBalloonNow(TruncateUtf8(title, kBalloonTitleMaxChars), TruncateUtf8(text, kBalloonTextMaxChars));
}

void MainWnd::RegisterObserver(MainWndCallback* callback) {
  callback_ = callback;
  options_->RegisterObserver(callback);
}

bool MainWnd::IsWindow() { return created_ && !closed_; }

void MainWnd::MessageBox(const char* caption, const char* text, bool error) {
  ShowMessageBoxNow(caption ? caption : "", text ? text : "", error);
}

void MainWnd::SetLaunchAtStartupChecked(bool checked) { options_->SetLaunchAtStartupChecked(checked); }

bool MainWnd::IsLaunchAtStartupChecked() { return options_->IsLaunchAtStartupChecked(); }

void MainWnd::QueueUIThreadCallback(int msgId, std::unique_ptr<talk_base::MessageData> data) {
  talk_base::Thread* thread = mainThread_.load();
  if (!thread) {
    // Nothing can run it: the data is freed here.
    Log(Warning, "MainWnd::QueueUIThreadCallback() - No main thread yet; callback " +
                     quvo::utilities::IntToString(msgId) + " dropped.",
        FILLOG);
    return;
  }
  // The wrapper takes the caller's data, and the posted message owns the wrapper from here on.
  thread->Post(this, kUIThreadCallbackMessage, new UIThreadCallbackData(msgId, std::move(data)));
}

void MainWnd::OnMessage(talk_base::Message* msg) {
  if (msg->message_id == kMenuCommandMessage) {
    // A menu-command message whose data is not an int is ignored.
    if (auto* command = dynamic_cast<talk_base::TypedMessageData<int>*>(msg->pdata.get()))
      OnMenuCommand(command->data());
    return;
  }
  // Only the UI-thread callback message reaches the callback; the message
  // frees its data when nobody takes it.
  if (msg->message_id != kUIThreadCallbackMessage || !callback_) return;
  auto* callback = dynamic_cast<UIThreadCallbackData*>(msg->pdata.get());
  if (!callback) return;
  // TakeData hands ownership of the caller's data to the callback.
  callback_->UIThreadCallback(callback->msgId(), callback->TakeData());
}

std::unique_ptr<MainWnd> CreateMainWnd() {
  // A variable counts only when it is set and non-empty, so DISPLAY="" still selects headless.
  auto named = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  if (named("DISPLAY") || named("WAYLAND_DISPLAY")) return CreateGtkMainWnd();
  return CreateHeadlessMainWnd();
}

}  // namespace quvo::app
