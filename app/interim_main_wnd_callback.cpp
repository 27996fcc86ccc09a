/*
 * Implements the interim callback by logging each call; only SetLaunchAtStartup acts, passing the
 * user's new choice straight to the autostart utility.
 */
#include "app/interim_main_wnd_callback.h"

#include "common/logging.h"
#include "common/utilities.h"

namespace quvo::app {

using quvo::logging::Info;
using quvo::logging::Log;

InterimMainWndCallback::InterimMainWndCallback(MainWindow* mainWnd) : mainWnd_(mainWnd) {
  mainWnd_->RegisterObserver(this);
  // Seeds the check button from the stored autostart state without reporting it back, since
  // SetLaunchAtStartupChecked does not call the callback.
  mainWnd_->SetLaunchAtStartupChecked(quvo::utilities::IsAutostartEnabled());
}

// Unregisters so the window holds no pointer to this destroyed callback.
InterimMainWndCallback::~InterimMainWndCallback() { mainWnd_->RegisterObserver(nullptr); }

void InterimMainWndCallback::OnMainWndClose() { Log(Info, "InterimMainWndCallback::OnMainWndClose()", FILLOG); }

void InterimMainWndCallback::SetLaunchAtStartup(bool enable) {
  Log(Info, "InterimMainWndCallback::SetLaunchAtStartup()", FILLOG);
  quvo::utilities::SetAutostart(enable);
}

// The data parameter is unnamed, so its unique_ptr frees the data when this returns.
void InterimMainWndCallback::UIThreadCallback(int msgId, std::unique_ptr<talk_base::MessageData>) {
  Log(Info, "InterimMainWndCallback::UIThreadCallback() - msg_id: " + quvo::utilities::IntToString(msgId), FILLOG);
}

}  // namespace quvo::app
