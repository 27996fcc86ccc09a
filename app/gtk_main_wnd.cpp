// The main window on a desktop: GTK 3 windows, the tray icon through the
// StatusNotifier protocol (libayatana-appindicator3) and the balloon as a
// desktop notification (libnotify). A missing tray host or notification
// service is logged and otherwise ignored.
//
// Threads: main thread only (GTK runs on GLib's default context, which the
// main kit thread's loop iterates).
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <memory>

#include "app/main_wnd.h"
#include "app/resources.h"
#include "common/logging.h"

namespace quvo::app {
namespace {

using quvo::logging::Info;
using quvo::logging::Log;
using quvo::logging::Warning;

// The well-known session-bus name that OnBusForTrayCheck asks the bus daemon about: when it has an
// owner, a tray host is running to show the indicator.
constexpr char kStatusNotifierWatcher[] = "org.kde.StatusNotifierWatcher";
// Given to notify_notification_set_timeout, which takes milliseconds, so each balloon asks to
// close after ten seconds.
constexpr int kBalloonTimeoutMs = 10000;

// Colours of the version text (0x17AD9C as Windows writes it, blue first)
// and of the link.
constexpr char kStyleSheet[] =
    "#bm-version { color: #9cad17; }\n"
    "#bm-link, #bm-link label, #bm-link:link, #bm-link:visited { color: #828282; }\n";

// GLib calls may fail without filling the GError (IconList and the picture load can pass or get
// none), so a null error or message gives a fixed text instead of a null string.
std::string ErrorText(GError* error) { return error && error->message ? error->message : "unknown error"; }

// Sizes whose file cannot be loaded are skipped, so the list may be shorter or empty (nullptr).
// Each pixbuf carries one reference that the caller must release.
GList* IconList() {
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 128}) {
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(IconPath(size).c_str(), nullptr))
      icons = g_list_append(icons, icon);
  }
  return icons;
}

// Minimised windows stay out of the task bar, so minimising takes them out of
// sight until the tray menu shows them again (which restores them).
void KeepOutOfTaskBar(GtkWindow* window) {
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
}

// A widget that was never realised has no GdkWindow and counts as not minimised.
bool Minimised(GtkWidget* window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  return gdkWindow && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_ICONIFIED);
}

// The window takes its own references to the icons, so the list and the references IconList made
// are freed here either way. Freeing a null list does nothing.
void SetIcons(GtkWindow* window) {
  GList* icons = IconList();
  if (icons) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

class GtkMainWnd;

class GtkOptionsWindow : public OptionsWindow {
 public:
  ~GtkOptionsWindow() override { Destroy(); }

  bool Create(MainWnd* owner) override;
  // Before Create there is no check button, so the value waits in checked_ and Create applies it.
  void SetLaunchAtStartupChecked(bool checked) override {
    if (!check_) {
      checked_ = checked;
      return;
    }
    // Set by the program, not by the user: nothing is reported.
    g_signal_handler_block(check_, toggledHandler_);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check_), checked);
    g_signal_handler_unblock(check_, toggledHandler_);
  }
  // Reads the widget while it exists, otherwise the value kept in checked_.
  bool IsLaunchAtStartupChecked() const override {
    return check_ ? gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check_)) : checked_;
  }
  // Deiconify comes before show because a minimised window is kept out of the task bar and would
  // otherwise stay out of sight.
  void ShowAt(int x, int y) override {
    if (!window_) return;
    gtk_window_move(GTK_WINDOW(window_), x, y);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    Log(Info, "OptionsWindow - Shown at (" + std::to_string(x) + ", " + std::to_string(y) + ").", FILLOG);
  }
  void Hide() override {
    if (window_) gtk_widget_hide(window_);
  }
  // A minimised window counts as hidden, since the task bar does not list it.
  bool IsVisible() const override { return window_ && gtk_widget_get_visible(window_) && !Minimised(window_); }
  // Unlike SetLaunchAtStartupChecked, a click flips the button with the handler connected, so
  // OnCheckButtonChanged runs as if the user had clicked.
  void ClickCheckButton() override {
    if (check_) gtk_button_clicked(GTK_BUTTON(check_));
  }
  // The state is saved into checked_ first, so a later Create restores it. Both members are
  // cleared before the destroy call, so a call made while GTK tears the widgets down finds no
  // window and reads checked_.
  void Destroy() override {
    if (!window_) return;
    checked_ = IsLaunchAtStartupChecked();
    GtkWidget* window = window_;
    window_ = nullptr;
    check_ = nullptr;
    gtk_widget_destroy(window);
  }

 private:
  // self is the GtkOptionsWindow registered when the handler was connected in Create.
  static void OnToggled(GtkToggleButton*, gpointer self) {
    static_cast<GtkOptionsWindow*>(self)->OnCheckButtonChanged();
  }
  // Close box: hide, the window stays for the next time.
  static gboolean OnDelete(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    return TRUE;
  }

  // Both widgets belong to GTK's widget tree: check_ lives inside window_ and goes with it.
  GtkWidget* window_ = nullptr;
  GtkWidget* check_ = nullptr;
  // The handler id lets SetLaunchAtStartupChecked block exactly this handler.
  gulong toggledHandler_ = 0;
  bool checked_ = false;  // kept while there is no window
};

class GtkMainWnd : public MainWnd {
 public:
  GtkMainWnd() : MainWnd(std::make_unique<GtkOptionsWindow>()) {}
  // The tray check is cancelled first, so its pending steps see the cancellation; they hold their
  // own reference and release it. The options window, which may be transient for the main window,
  // goes before it. notify_uninit runs only if notify_init once succeeded.
  ~GtkMainWnd() override {
    if (trayCheck_) {
      g_cancellable_cancel(trayCheck_);
      g_clear_object(&trayCheck_);
    }
    options().Destroy();
    DestroyMainWindow();
    RemoveTrayIcon();
    if (notifyStarted_) notify_uninit();
  }

  const char* WindowSystem() const override { return "GTK"; }
  // Null before CreateMainWindow and after DestroyMainWindow. Callers use it as an optional parent
  // or transient owner.
  GtkWindow* window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

  void ShowMainWindow() override {
    if (!window_) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

 protected:
  bool CreateMainWindow(const std::string& title, const std::string& versionText,
                        const std::string& linkUri) override;
  void AddTrayIcon(const std::string& tip) override;
  void ShowBalloonNow(const std::string& title, const std::string& text) override;
  void HideMainWindow() override {
    if (window_) gtk_widget_hide(window_);
  }
  void DestroyMainWindow() override {
    if (!window_) return;
    GtkWidget* window = window_;
    window_ = nullptr;
    gtk_widget_destroy(window);
  }
  // The menu is destroyed and then unreferenced: the reference taken by g_object_ref_sink in
  // AddTrayIcon keeps it alive through the destroy, and the unref frees it.
  void RemoveTrayIcon() override {
    if (balloon_) {
      notify_notification_close(balloon_, nullptr);
      g_clear_object(&balloon_);
    }
    g_clear_object(&indicator_);
    if (trayMenu_) {
      gtk_widget_destroy(trayMenu_);
      g_object_unref(trayMenu_);
      trayMenu_ = nullptr;
    }
  }
  void ShowMessageBoxNow(const std::string& caption, const std::string& text, bool error) override {
    // Not modal: the main loop (and every kit message) keeps running while
    // the box is open.
    GtkWidget* box = gtk_message_dialog_new(window(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                            error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    // Any response, the OK button or the close box, destroys the dialog, so each box frees itself.
    // A null parent leaves it standalone.
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(box);
  }
  // Falls back to (0, 0) when there is no display, seat or pointer device.
  WindowPosition PointerPosition() override {
    WindowPosition at{0, 0};
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) gdk_device_get_position(pointer, nullptr, &at.x, &at.y);
    return at;
  }

 private:
  static GtkWidget* AddMenuItem(GtkWidget* menu, const char* label, GCallback handler, gpointer self) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect(item, "activate", handler, self);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
  }
  // One instantiation per command constant. A menu item only posts its command, and the command is
  // handled after the signal has returned.
  template <int kCommand>
  static void OnCommand(GtkMenuItem*, gpointer self) {
    static_cast<GtkMainWnd*>(self)->PostMenuCommand(kCommand);
  }
  // TRUE keeps GTK from destroying the window; OnCloseBox decides what the close box does.
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkMainWnd*>(self)->OnCloseBox();
    return TRUE;
  }
  // Every repaint puts the window back at its place above the desktop's
  // middle.
  static gboolean OnDraw(GtkWidget* widget, cairo_t*, gpointer) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return FALSE;
    GdkRectangle desktop;
    gdk_monitor_get_geometry(monitor, &desktop);
    WindowPosition target = MainWindowPosition(desktop.x + desktop.width, desktop.y + desktop.height);
    WindowPosition now{0, 0};
    gtk_window_get_position(GTK_WINDOW(widget), &now.x, &now.y);
    if (!(now == target)) gtk_window_move(GTK_WINDOW(widget), target.x, target.y);
    return FALSE;
  }
  // Opened through GIO's default handler for the URI. A failure is only logged, and the click is
  // still treated as handled.
  static gboolean OnActivateLink(GtkLinkButton* button, gpointer) {
    const char* uri = gtk_link_button_get_uri(button);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
      Log(Warning, std::string("MainWnd - The link could not be opened: ") + ErrorText(error), FILLOG);
      g_clear_error(&error);
    }
    return TRUE;  // opened here, not by GTK's own handler
  }
  static void OnBusForTrayCheck(GObject*, GAsyncResult* result, gpointer self);
  static void OnTrayHostAnswer(GObject* bus, GAsyncResult* result, gpointer self);

  // GTK owns window_ through the toplevel list. The destroy calls in DestroyMainWindow and
  // RemoveTrayIcon clear these members.
  GtkWidget* window_ = nullptr;
  GtkWidget* trayMenu_ = nullptr;  // our own reference
  AppIndicator* indicator_ = nullptr;
  NotifyNotification* balloon_ = nullptr;
  // Held while the tray check runs so that the destructor can cancel it. Each async step holds a
  // further reference of its own.
  GCancellable* trayCheck_ = nullptr;
  // False also after a failed notify_init, so the next balloon tries again.
  bool notifyStarted_ = false;
};

// Calling it again while the window exists changes nothing. The window is made transient only when
// the owner is a GtkMainWnd that already has a window.
bool GtkOptionsWindow::Create(MainWnd* owner) {
  if (window_) return true;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), kOptionsTitle);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  if (auto* gtkOwner = dynamic_cast<GtkMainWnd*>(owner); gtkOwner && gtkOwner->window())
    gtk_window_set_transient_for(GTK_WINDOW(window_), gtkOwner->window());
  SetIcons(GTK_WINDOW(window_));
  KeepOutOfTaskBar(GTK_WINDOW(window_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), nullptr);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, kWidth, kHeight);
  check_ = gtk_check_button_new_with_label(kLaunchAtStartupText);
  gtk_widget_set_size_request(check_, 210, 25);
  gtk_fixed_put(GTK_FIXED(fixed), check_, 20, 20);
  // The stored state is applied before the toggled handler is connected, so setting it up reports
  // nothing.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check_), checked_);
  toggledHandler_ = g_signal_connect(check_, "toggled", G_CALLBACK(OnToggled), this);
  gtk_container_add(GTK_CONTAINER(window_), fixed);
  return true;
}

bool GtkMainWnd::CreateMainWindow(const std::string& title, const std::string& versionText,
                                  const std::string& linkUri) {
  // Fails when no display can be opened. No widgets are made in that case.
  if (!gtk_init_check(nullptr, nullptr)) {
    Log(quvo::logging::Error, "MainWnd::Create() - The display could not be opened.", FILLOG);
    return false;
  }
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kStyleSheet, -1, nullptr);
  // The screen keeps its own reference to the provider, so the local one is released right after.
  // The selectors match the names given at the version label and the link.
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  SetIcons(GTK_WINDOW(window_));
  KeepOutOfTaskBar(GTK_WINDOW(window_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "draw", G_CALLBACK(OnDraw), nullptr);

  // A vertical box: the menu bar on top, and below it a fixed area with the picture, version text
  // and link at set offsets.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* menuBar = gtk_menu_bar_new();
  GtkWidget* fileItem = gtk_menu_item_new_with_label("File");
  GtkWidget* fileMenu = gtk_menu_new();
  AddMenuItem(fileMenu, "Close", G_CALLBACK(OnCommand<kMenuClose>), this);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(fileItem), fileMenu);
  gtk_menu_shell_append(GTK_MENU_SHELL(menuBar), fileItem);
  GtkWidget* editItem = gtk_menu_item_new_with_label("Edit");
  GtkWidget* editMenu = gtk_menu_new();
  AddMenuItem(editMenu, "Options", G_CALLBACK(OnCommand<kMenuOptions>), this);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(editItem), editMenu);
  gtk_menu_shell_append(GTK_MENU_SHELL(menuBar), editItem);
  gtk_box_pack_start(GTK_BOX(box), menuBar, FALSE, FALSE, 0);

  GtkWidget* fixed = gtk_fixed_new();
  GError* error = nullptr;
  // A picture that cannot be loaded is logged and reported in a message box, but the window is
  // still created and the call returns true.
  if (GdkPixbuf* picture = gdk_pixbuf_new_from_file(PicturePath().c_str(), &error)) {
    gtk_fixed_put(GTK_FIXED(fixed), gtk_image_new_from_pixbuf(picture), 43, 20);
    g_object_unref(picture);
  } else {
    Log(Warning, "MainWnd - The picture could not be loaded: " + ErrorText(error), FILLOG);
    g_clear_error(&error);
    ShowMessageBoxNow("Error", "LoadImage Failed", false);
  }
  GtkWidget* version = gtk_label_new(versionText.c_str());
  gtk_widget_set_name(version, "bm-version");
  // 300 wide where the window allows; a wider child would widen the window.
  gtk_widget_set_size_request(version, std::min(300, kWidth - 108), 25);
  gtk_label_set_xalign(GTK_LABEL(version), 0.0f);
  gtk_fixed_put(GTK_FIXED(fixed), version, 108, 290);
  GtkWidget* link = gtk_link_button_new_with_label(linkUri.c_str(), linkUri.c_str());
  gtk_widget_set_name(link, "bm-link");
  gtk_button_set_relief(GTK_BUTTON(link), GTK_RELIEF_NONE);
  gtk_widget_set_size_request(link, std::min(300, kWidth - 134), 25);
  // The link button's child is normally its label, and it is left-aligned to match the version
  // text.
  if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(link)); GTK_IS_LABEL(label))
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  g_signal_connect(link, "activate-link", G_CALLBACK(OnActivateLink), nullptr);
  gtk_fixed_put(GTK_FIXED(fixed), link, 134, 320);
  gtk_box_pack_start(GTK_BOX(box), fixed, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_widget_show_all(box);  // the window itself stays hidden
  return true;
}

namespace {

// The folder is appended only when the theme's path list lacks it, so repeated calls do not grow
// the list. The copy of the path list is freed before appending.
void AddIconSearchPath(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = folder == path[i];
  g_strfreev(path);
  if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

}  // namespace

void GtkMainWnd::AddTrayIcon(const std::string& tip) {
  // A new menu is floating; ref_sink makes the reference ours, released in RemoveTrayIcon.
  trayMenu_ = gtk_menu_new();
  g_object_ref_sink(trayMenu_);
  AddMenuItem(trayMenu_, "Options", G_CALLBACK(OnCommand<kTrayMenuOptions>), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(trayMenu_), gtk_separator_menu_item_new());
  AddMenuItem(trayMenu_, "Close", G_CALLBACK(OnCommand<kTrayMenuClose>), this);
  // The items are made visible before the menu is handed to the indicator.
  gtk_widget_show_all(trayMenu_);

  // Without a tray host the indicator falls back to a status icon and looks
  // for its icon folder in the icon theme's search path; its search runs past
  // the end of the path list unless it finds the folder, so the folder is
  // put there first.
  const std::string iconFolder = ResourceFolder();
  AddIconSearchPath(iconFolder);
  // kIconName serves both as the indicator's id and as its icon name, found in iconFolder.
  indicator_ = app_indicator_new_with_path(kIconName, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           iconFolder.c_str());
  app_indicator_set_title(indicator_, tip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(trayMenu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

  // Whether a tray host is there only decides what the log says.
  trayCheck_ = g_cancellable_new();
  // The extra reference travels with the callback chain, and each step releases it when the chain
  // ends. The member's own reference is dropped by the destructor.
  g_bus_get(G_BUS_TYPE_SESSION, trayCheck_, OnBusForTrayCheck, g_object_ref(trayCheck_));
}

// Both steps carry their own reference of the cancellable, never the window:
// the window may be gone when they run.
void GtkMainWnd::OnBusForTrayCheck(GObject*, GAsyncResult* result, gpointer data) {
  auto* cancellable = static_cast<GCancellable*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus || g_cancellable_is_cancelled(cancellable)) {
    if (!bus && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      Log(Warning, "MainWnd - No tray host: the session bus cannot be reached (" + ErrorText(error) + ").", FILLOG);
    g_clear_error(&error);
    if (bus) g_object_unref(bus);
    g_object_unref(cancellable);
    return;
  }
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", kStatusNotifierWatcher), G_VARIANT_TYPE("(b)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, cancellable, OnTrayHostAnswer, cancellable);
  g_object_unref(bus);
}

// The reply carries one boolean: true means a tray host owns the watcher name. Errors other than
// cancellation are logged as a missing host. Either way the reference of the cancellable is
// released last.
void GtkMainWnd::OnTrayHostAnswer(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* cancellable = static_cast<GCancellable*>(data);
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (!answer) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      Log(Warning, "MainWnd - No tray host: " + ErrorText(error), FILLOG);
    g_clear_error(&error);
  } else {
    gboolean present = FALSE;
    g_variant_get(answer, "(b)", &present);
    g_variant_unref(answer);
    if (present)
      Log(Info, "MainWnd - Tray icon shown.", FILLOG);
    else
      Log(Warning, "MainWnd - No tray host on the session bus: the tray icon is not shown.", FILLOG);
  }
  g_object_unref(cancellable);
}

// The notification service is initialised on the first balloon, and retried on later ones until it
// succeeds. Any earlier balloon is closed first, so at most one is open.
void GtkMainWnd::ShowBalloonNow(const std::string& title, const std::string& text) {
  if (!notifyStarted_) notifyStarted_ = notify_init(kMainWndTitle);
  if (!notifyStarted_) {
    Log(Warning, "MainWnd::ShowBalloon() - No notification service: \"" + title + "\" not shown.", FILLOG);
    return;
  }
  if (balloon_) {
    notify_notification_close(balloon_, nullptr);
    g_clear_object(&balloon_);
  }
  balloon_ = notify_notification_new(title.c_str(), text.c_str(), IconPath(128).c_str());
  notify_notification_set_timeout(balloon_, kBalloonTimeoutMs);
  GError* error = nullptr;
  if (notify_notification_show(balloon_, &error)) {
    Log(Info, "MainWnd::ShowBalloon() - \"" + title + "\" shown.", FILLOG);
  } else {
    Log(Warning, "MainWnd::ShowBalloon() - No notification service: \"" + title + "\" not shown (" +
                     ErrorText(error) + ").",
        FILLOG);
    g_clear_error(&error);
    // A balloon that could not be shown is dropped, so RemoveTrayIcon has nothing to close.
    g_clear_object(&balloon_);
  }
}

}  // namespace

// The one way outside this file to get the GTK main window; the type itself stays in the unnamed
// namespace.
std::unique_ptr<MainWnd> CreateGtkMainWnd() { return std::make_unique<GtkMainWnd>(); }

}  // namespace quvo::app
