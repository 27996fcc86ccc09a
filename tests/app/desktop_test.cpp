// The client on an X display of the test's own (Xvfb), with neither a tray
// host nor a notification service: the program comes up with its GTK
// windows, the options window opens and is photographed, and what is missing
// is only logged. The screenshots land in <build>/test-artifacts/.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/conductor.h"
#include "app/main_wnd.h"
#include "kit/thread.h"
#include "platform/autostart.h"
#include "tests/app/client_process.h"
#include "tests/app/x_display.h"
#include "tests/support/test_support.h"

namespace {

std::string ArtifactPath(const std::string& name) {
  return std::string(std::getenv("BM_BINARY_DIR")) + "/test-artifacts/" + name;
}

// Average brightness (0..255) of a rectangle of the screen.
double Brightness(const std::vector<uint32_t>& pixels, int width, int x0, int y0, int w, int h) {
  double sum = 0;
  int n = 0;
  for (int y = std::max(0, y0); y < y0 + h; ++y)
    for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
      uint32_t p = pixels[static_cast<size_t>(y) * width + x];
      sum += ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF);
      n += 3;
    }
  return n ? sum / n : 0;
}

void CollectMenuItems(GtkWidget* widget, const char* label, std::vector<GtkWidget*>& found) {
  if (GTK_IS_MENU_ITEM(widget)) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (text && std::strcmp(text, label) == 0) found.push_back(widget);
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l; l = l->next) CollectMenuItems(GTK_WIDGET(l->data), label, found);
    g_list_free(children);
  }
}

// Menu items of this process by label. Every menu (menu bar's submenus and
// the tray menu) sits in a popup window of its own, so walking the top-level
// windows finds each item once.
std::vector<GtkWidget*> MenuItems(const char* label) {
  std::vector<GtkWidget*> found;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) CollectMenuItems(GTK_WIDGET(l->data), label, found);
  g_list_free(windows);
  return found;
}

GtkWindow* WindowTitled(const char* title) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && std::strcmp(t, title) == 0) found = GTK_WINDOW(l->data);
  }
  g_list_free(windows);
  return found;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.Start(dir_.path())) << bm::test::ReadFile(dir_.path() + "/xvfb.txt"); }

  std::string Program() const { return std::string(std::getenv("BM_BINARY_DIR")) + "/app/brindlemoor-client"; }
  std::string LogFile() const { return dir_.path() + "/data/brindlemoor/logging/current_log/logfile00.log"; }
  bool LogHas(const std::string& text) const { return bm::test::ReadFile(LogFile()).find(text) != std::string::npos; }

  // On the test's display; no session bus, so no tray host and no
  // notification service. True once the program has entered its loop.
  bool Start(bm::test::ChildProcess& process, const std::string& showAtStart) {
    std::vector<std::string> argv = {"env", "-u", "WAYLAND_DISPLAY",
                                     "DISPLAY=" + display_.name(),
                                     "GDK_BACKEND=x11",
                                     "NO_AT_BRIDGE=1",
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_.path() + "/no-bus",
                                     "XDG_DATA_HOME=" + dir_.path() + "/data",
                                     "XDG_CONFIG_HOME=" + dir_.path() + "/config",
                                     "XDG_RUNTIME_DIR=" + dir_.path(),
                                     "HOME=" + dir_.path(),
                                     "BM_CLIENT_SHOW_AT_START=" + showAtStart,
                                     Program()};
    return bm::test::StartClient(process, argv, dir_.path() + "/output.txt", LogFile(),
                                 "wWinMain() - Entering the main loop.");
  }

  // Waits until the window is on the screen and drawn (not the black of the
  // empty screen), then saves a screenshot.
  void Photograph(const bm::test::XWindowInfo& window, const std::string& name) {
    std::vector<uint32_t> pixels;
    int width = 0, height = 0;
    ASSERT_TRUE(bm::test::WaitFor([&] {
      pixels = display_.Capture(width, height);
      return !pixels.empty() && Brightness(pixels, width, window.x, window.y, window.width, window.height) > 100;
    })) << "the window was never drawn";
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);
    ASSERT_TRUE(bm::test::XDisplay::SavePng(pixels, width, height, ArtifactPath(name)));
  }

  void StopAndCheckOrderlyEnd(bm::test::ChildProcess& process) {
    process.Signal(SIGTERM);
    auto status = process.Wait(std::chrono::seconds(15));
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(LogHas("MainWnd::OnClose() - Shell_NotifyIcon() has successfully returned."));
    EXPECT_TRUE(LogHas("wWinMain() - Exited the main loop."));
  }

  // For tests that drive GTK in a child process (which then owns the
  // display connection; the fixture stops the display afterwards).
  void UseDisplayHere() {
    env_.emplace_back(std::make_unique<bm::test::ScopedEnv>("DISPLAY", display_.name()));
    env_.emplace_back(std::make_unique<bm::test::ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));
    env_.emplace_back(std::make_unique<bm::test::ScopedEnv>("GDK_BACKEND", "x11"));
    env_.emplace_back(std::make_unique<bm::test::ScopedEnv>("NO_AT_BRIDGE", "1"));
    env_.emplace_back(
        std::make_unique<bm::test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.path() + "/no-bus"));
  }

  bm::test::TempDir dir_;
  bm::test::XDisplay display_;
  std::vector<std::unique_ptr<bm::test::ScopedEnv>> env_;
};

TEST_F(DesktopTest, ProgramStartsWithGtkWindowsAndOpensTheOptionsWindow) {
  bm::test::ChildProcess process;
  ASSERT_TRUE(Start(process, "options")) << bm::test::ReadFile(dir_.path() + "/output.txt");
  EXPECT_TRUE(LogHas("MainWnd::Create() - Main window created (GTK)."));

  std::optional<bm::test::XWindowInfo> options;
  ASSERT_TRUE(bm::test::WaitFor([&] { return (options = display_.ViewableWindow("Options")).has_value(); }));
  EXPECT_GE(options->width, 200);
  EXPECT_GE(options->height, 50);
  // Placed by the pointer, which Xvfb keeps in the middle of the screen.
  EXPECT_EQ(options->x, 400 - 252 + 150);
  EXPECT_EQ(options->y, 300 - 108);
  // The main window stays hidden.
  EXPECT_FALSE(display_.ViewableWindow("brindlemoor Client").has_value());
  Photograph(*options, "options-window.png");

  // Neither a tray host nor a notification service: logged, not fatal.
  ASSERT_TRUE(bm::test::WaitFor([&] { return LogHas("MainWnd - No tray host"); }));
  EXPECT_TRUE(LogHas("MainWnd::ShowBalloon() - No notification service: \"brindlemoor Client is running\""));
  EXPECT_TRUE(process.Running());
  StopAndCheckOrderlyEnd(process);
}

TEST_F(DesktopTest, AboutWindowShowsVersionAndLinkAboveTheMiddleOfTheScreen) {
  bm::test::ChildProcess process;
  ASSERT_TRUE(Start(process, "main")) << bm::test::ReadFile(dir_.path() + "/output.txt");
  std::optional<bm::test::XWindowInfo> main;
  ASSERT_TRUE(bm::test::WaitFor([&] { return (main = display_.ViewableWindow("brindlemoor Client")).has_value(); }))
      << bm::test::ReadFile(dir_.path() + "/output.txt");
  // Every repaint moves it to its place: centred across, 100 pixels above.
  ASSERT_TRUE(bm::test::WaitFor([&] {
    main = display_.ViewableWindow("brindlemoor Client");
    return main && main->x == 200 && main->y == -10;
  })) << main->x << "," << main->y;
  EXPECT_EQ(main->width, 400);
  Photograph(*main, "about-window.png");
  StopAndCheckOrderlyEnd(process);
}

TEST_F(DesktopTest, GtkCheckButtonWritesAndRemovesTheAutostartEntry) {
  bm::test::ScopedXdgHome home;
  UseDisplayHere();
  EXPECT_EXIT(
      {
        talk_base::AutoThread mainThread;
        auto window = quvo::app::CreateMainWnd();
        if (std::string(window->WindowSystem()) != "GTK") std::_Exit(10);
        if (!window->Create(true)) std::_Exit(11);
        talk_base::scoped_refptr<quvo::app::Conductor> conductor(
            new talk_base::RefCountedObject<quvo::app::Conductor>(window.get(), nullptr));
        if (window->IsLaunchAtStartupChecked()) std::_Exit(12);
        window->options().ClickCheckButton();
        if (!window->IsLaunchAtStartupChecked() || !quvo::platform::AutostartEntryExists()) std::_Exit(13);
        // Set by the program: the entry is left alone.
        window->SetLaunchAtStartupChecked(false);
        if (!quvo::platform::AutostartEntryExists()) std::_Exit(14);
        window->options().ClickCheckButton();  // ticked again
        if (!quvo::platform::AutostartEntryExists()) std::_Exit(15);
        window->options().ClickCheckButton();  // unticked
        if (window->IsLaunchAtStartupChecked() || quvo::platform::AutostartEntryExists()) std::_Exit(16);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DesktopTest, GtkMenusOpenTheOptionsWindowCloseBoxesHideAndCloseEndsTheLoopOnce) {
  bm::test::ScopedXdgHome home;
  UseDisplayHere();
  EXPECT_EXIT(
      {
        talk_base::AutoThread mainThread;
        auto window = quvo::app::CreateMainWnd();
        if (!window->Create(true)) std::_Exit(10);
        auto serveUntil = [&](auto pred) {
          for (int i = 0; i < 2000 && !pred(); ++i) mainThread.ProcessMessages(5);
          return pred();
        };
        // "Options" of the Edit menu and of the tray menu.
        auto options = MenuItems("Options");
        if (options.size() != 2) std::_Exit(11);
        for (GtkWidget* item : options) {
          window->options().Hide();
          gtk_menu_item_activate(GTK_MENU_ITEM(item));
          if (!serveUntil([&] { return window->options().IsVisible(); })) std::_Exit(12);
        }
        // Close boxes hide; the program goes on.
        gtk_window_close(WindowTitled("Options"));
        if (!serveUntil([&] { return !window->options().IsVisible(); })) std::_Exit(13);
        window->ShowMainWindow();
        GtkWindow* main = WindowTitled("brindlemoor Client");
        if (!main || !gtk_widget_get_visible(GTK_WIDGET(main))) std::_Exit(14);
        gtk_window_close(main);
        if (!serveUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(main)); })) std::_Exit(15);
        if (!window->IsWindow()) std::_Exit(16);
        // "Close" of the File menu and of the tray menu, both chosen before
        // the loop runs: the loop ends once, and the windows are gone.
        auto closes = MenuItems("Close");
        if (closes.size() != 2) std::_Exit(17);
        for (GtkWidget* item : closes) gtk_menu_item_activate(GTK_MENU_ITEM(item));
        mainThread.Run();
        if (window->IsWindow() || WindowTitled("brindlemoor Client") || WindowTitled("Options")) std::_Exit(18);
        mainThread.Restart();
        mainThread.ProcessMessages(50);
        if (mainThread.IsQuitting()) std::_Exit(19);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
