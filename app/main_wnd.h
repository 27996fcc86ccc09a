#pragma once
// The hidden main window: tray icon with its menu, balloon tip, a small
// about window (title, client version, link to the service, picture), the
// options window, and the UI-thread callback through which other threads hand
// work to the main thread.
//
// MainWnd holds what every window system shares; GtkMainWnd (with a display)
// and HeadlessMainWnd (without; it logs what it would show) do the drawing.
//
// Threads: everything runs on the main thread (the kit thread wrapping it),
// except QueueUIThreadCallback, which any thread may call once Create has
// returned.
#include <atomic>
#include <memory>
#include <string>

#include "app/main_window.h"
#include "app/options_window.h"
#include "kit/thread.h"

namespace quvo::app {

inline constexpr char kMainWndTitle[] = "brindlemoor Client";
inline constexpr char kVersionTextPrefix[] = "brindlemoor Client Version ";
inline constexpr char kBalloonTitle[] = "brindlemoor Client is running";
inline constexpr char kBalloonTextPrefix[] = "You can now join a session on ";
inline constexpr char kOptionsTitle[] = "Options";
inline constexpr char kLaunchAtStartupText[] = "Launch brindlemoor Client at Startup";
inline constexpr char kMessageBoxCaption[] = "BrindlemoorClient";

// Commands of the menu bar and of the tray menu.
enum MenuCommand {
  kMenuClose = 2,
  kMenuOptions = 3,
  kTrayMenuOptions = 1002,
  kTrayMenuClose = 1003,
};

// Length limits of the tray tip and the balloon, in characters.
constexpr size_t kTrayTipMaxChars = 50;
constexpr size_t kBalloonTitleMaxChars = 36;
constexpr size_t kBalloonTextMaxChars = 80;

struct WindowPosition {
  int x;
  int y;
  bool operator==(const WindowPosition&) const = default;
};

class MainWnd : public MainWindow, public talk_base::MessageHandler {
 public:
  static constexpr int kWidth = 400;
  static constexpr int kHeight = 420;

  ~MainWnd() override;

  // Main thread, once, after the main thread was wrapped as a kit thread
  // (UI-thread callbacks go to that thread). Creates the hidden main window
  // with its menus, version text and link, the options window and the tray
  // icon, and shows the balloon unless autostart. False when the main window
  // cannot be created; a missing tray host or notification service is logged
  // and is no failure.
  bool Create(bool autostart);

  // The user's Close (tray menu, File menu, or SIGTERM/SIGINT/SIGHUP): removes the
  // windows and the tray icon and ends the main thread's loop. Only the first
  // call acts, so the loop is ended exactly once.
  void OnClose();
  // The main window's own close box: it hides; the program goes on.
  void OnCloseBox();
  void OnMenuCommand(int commandId);
  // Runs the command from the main thread's queue, outside the window
  // system's event handler that reported it (Close destroys the very menu
  // whose handler is running).
  void PostMenuCommand(int commandId);
  void ShowOptionsWindow();
  void ShowBalloon(const std::string& title, const std::string& text);
  virtual void ShowMainWindow() = 0;

  // Which implementation this is ("GTK" or "headless").
  virtual const char* WindowSystem() const = 0;
  OptionsWindow& options() { return *options_; }

  // MainWindow
  void RegisterObserver(MainWndCallback* callback) override;
  bool IsWindow() override;
  void MessageBox(const char* caption, const char* text, bool error) override;
  void SetLaunchAtStartupChecked(bool checked) override;
  bool IsLaunchAtStartupChecked() override;
  void QueueUIThreadCallback(int msgId, std::unique_ptr<talk_base::MessageData> data) override;

 protected:
  explicit MainWnd(std::unique_ptr<OptionsWindow> options);

  // Window-system steps, main thread.
  virtual bool CreateMainWindow(const std::string& title, const std::string& versionText,
                                const std::string& linkUri) = 0;
  // Shows the tray icon with its menu (Options, separator, Close). A missing
  // tray host is logged by the implementation.
  virtual void AddTrayIcon(const std::string& tip) = 0;
  // A missing notification service is logged by the implementation.
  virtual void ShowBalloonNow(const std::string& title, const std::string& text) = 0;
  virtual void HideMainWindow() = 0;
  virtual void DestroyMainWindow() = 0;
  virtual void RemoveTrayIcon() = 0;
  virtual void ShowMessageBoxNow(const std::string& caption, const std::string& text, bool error) = 0;
  // The pointer's position on the screen, for placing the options window.
  virtual WindowPosition PointerPosition() = 0;

 private:
  void OnMessage(talk_base::Message* msg) override;

  // Message id of a posted menu command (data: the command).
  static constexpr uint32_t kMenuCommandMessage = 0x8101;

  std::unique_ptr<OptionsWindow> options_;
  // Set by Create on the main thread before any other thread can queue.
  std::atomic<talk_base::Thread*> mainThread_{nullptr};
  MainWndCallback* callback_ = nullptr;
  bool created_ = false;
  bool closed_ = false;
};

// The main window's place: centred across the desktop, its centre 100 pixels
// above the desktop's middle (integer halves).
WindowPosition MainWindowPosition(int desktopWidth, int desktopHeight);
// The options window's top left corner for a pointer position.
WindowPosition OptionsWindowPosition(WindowPosition pointer);
// At most maxChars characters of UTF-8 text, never cutting a character.
std::string TruncateUtf8(const std::string& text, size_t maxChars);

// GTK when a display is named (DISPLAY or WAYLAND_DISPLAY), else headless.
std::unique_ptr<MainWnd> CreateMainWnd();
std::unique_ptr<MainWnd> CreateHeadlessMainWnd();
std::unique_ptr<MainWnd> CreateGtkMainWnd();

}  // namespace quvo::app
