#pragma once
// Stands in for the session controller as the main window's callback until
// the controller exists: it registers with the window, shows the
// start-with-login state in the options window, and writes or removes the
// autostart entry when the user changes it. UI-thread callbacks carry nothing
// it knows; their data is freed.
//
// Threads: main thread only.
#include "app/main_window.h"

namespace quvo::app {

class InterimMainWndCallback : public MainWndCallback {
 public:
  explicit InterimMainWndCallback(MainWindow* mainWnd);
  ~InterimMainWndCallback() override;

  void OnMainWndClose() override;
  void SetLaunchAtStartup(bool enable) override;
  void UIThreadCallback(int msgId, std::unique_ptr<talk_base::MessageData> data) override;

 private:
  MainWindow* mainWnd_;
};

}  // namespace quvo::app
