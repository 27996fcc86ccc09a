#include "app/client_main.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/conductor.h"
#include "app/main_wnd.h"
#include "bridge/websocket_interface.h"
#include "common/log_files.h"
#include "common/logging.h"
#include "common/utilities.h"
#include "kit/ref_count.h"
#include "kit/thread.h"
#include "platform/descriptors.h"
#include "platform/quit_signals.h"
#include "session/webrtc_voe.h"
#include "session/webrtc_voice_engine.h"
#include "transfer/ftp_transfer.h"

namespace quvo::app {
namespace {

using quvo::logging::Info;
using quvo::logging::Log;
using quvo::logging::Warning;

// SIGTERM, SIGINT and SIGHUP ask for the same orderly close as the tray's
// Close: a client started from a terminal that closes signs out of its
// session and ends cleanly.
gboolean OnQuitSignal(gpointer mainWnd) {
  static_cast<MainWnd*>(mainWnd)->OnClose();
  return G_SOURCE_CONTINUE;
}

// The same, read from the signals' descriptor.
struct QuitSignalsWatch {
  int fd;
  MainWnd* mainWnd;
};

gboolean OnQuitSignalsReadable(gint, GIOCondition, gpointer data) {
  auto* watch = static_cast<QuitSignalsWatch*>(data);
  if (quvo::platform::ReadQuitSignals(watch->fd)) watch->mainWnd->OnClose();
  return G_SOURCE_CONTINUE;
}

// BM_CLIENT_SHOW_AT_START: a comma-separated list of windows shown right
// after start-up, "main" (the about window) and/or "options". Used by the
// tests that photograph the windows; users have no need of it.
void ShowWindowsAtStart(MainWnd& mainWnd) {
  const char* value = std::getenv("BM_CLIENT_SHOW_AT_START");
  if (!value) return;
  const std::string list = std::string(",") + value + ",";
  if (list.find(",main,") != std::string::npos) mainWnd.ShowMainWindow();
  if (list.find(",options,") != std::string::npos) mainWnd.ShowOptionsWindow();
}

}  // namespace

int ClientMain(int argc, char** argv) {
  // Before any thread starts: every thread inherits the signals blocked.
  const int quitSignals = quvo::platform::TakeQuitSignalsAsDescriptor();
  if (quvo::utilities::IsAnotherInstanceRunning()) return 0;

  // "-autostart" anywhere in the command line, also inside a longer word.
  std::string commandLine;
  for (int i = 1; i < argc; ++i) commandLine += std::string(argv[i]) + " ";
  const bool autostart = commandLine.find("-autostart") != std::string::npos;

  std::string version;
  quvo::utilities::GetClientVersion(version);

  if (quvo::utilities::AppDataFolder().empty()) {
    std::fprintf(stderr,
                 "brindlemoor-client: cannot find a data folder: set HOME or XDG_DATA_HOME.\n");
    return 1;
  }

  ::signal(SIGPIPE, SIG_IGN);
  // Every take kept in the mix and every peer holds descriptors; the usual
  // soft limit of 1024 is for programs that still use select().
  const long descriptorLimit = quvo::platform::RaiseDescriptorLimit();
  cricket::RegisterWebRtcVoiceEngine();

  // A log report of an unclean previous run is uploaded by an FTP job, in
  // the background; the program's end stops a report upload still under way.
  quvo::logging::SetLogReportUploader(quvo::utilities::UploadFileAndWait,
                                      quvo::utilities::SetWaitingUploadsStopped);
  quvo::logging::InitLogging(quvo::logging::Info, true);
  Log(Info, "wWinMain() - Starting client (Version " + version + ")", FILLOG);
  Log(Info, "wWinMain() - File descriptor limit: " + std::to_string(descriptorLimit), FILLOG);

  int result = 0;
  {
    talk_base::AutoThread mainThread;
    std::unique_ptr<MainWnd> mainWnd = CreateMainWnd();
    if (!mainWnd->Create(autostart)) {
      // Logging stays on: the lock file marks this run as unclean.
      std::fprintf(stderr, "brindlemoor-client: the main window could not be created.\n");
      return -1;
    }
    // The session controller; its construction starts the browser bridge.
    talk_base::scoped_refptr<Conductor> conductor(
        new talk_base::RefCountedObject<Conductor>(mainWnd.get(), quvo::bridge::WebSocketInterface::Instance()));
    // The shared voice engine (its mixer clears the music folder).
    conductor->SetVoeWrapper(cricket::GetSharedVoeWrapper());
    ShowWindowsAtStart(*mainWnd);

    QuitSignalsWatch quitWatch{quitSignals, mainWnd.get()};
    std::vector<guint> signalWatches;
    if (quitSignals >= 0) {
      signalWatches.push_back(g_unix_fd_add(quitSignals, G_IO_IN, OnQuitSignalsReadable, &quitWatch));
    } else {
      Log(Warning, "wWinMain() - No descriptor for SIGTERM, SIGINT and SIGHUP; they are taken by a handler", FILLOG);
      for (int quit : quvo::platform::QuitSignals()) {
        signalWatches.push_back(g_unix_signal_add(quit, OnQuitSignal, mainWnd.get()));
      }
    }

    Log(Info, "wWinMain() - Entering the main loop.", FILLOG);
    mainThread.Run();
    // The close-down may hang (a stalled server, a thread that does not
    // end): from here a desktop's SIGTERM or a second Ctrl-C ends the
    // process; a hang-up no longer matters.
    for (guint watch : signalWatches) g_source_remove(watch);
    quvo::platform::ReleaseQuitSignals(quitSignals);
    // Ended by the tray's Close, SIGTERM, SIGINT or SIGHUP: the others' clients hear
    // of it now ("BYE"), not only when their ICE gives up.
    conductor->SignOutBeforeExit();
    Log(Info, "wWinMain() - Exited the main loop.", FILLOG);
    quvo::logging::DeinitLogging();
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // The controller stops its threads, jobs and connections before the
    // window goes: nothing may queue a callback to a freed window.
    conductor->Close();
    conductor = nullptr;
    // A voice engine that no session took over still runs its sender
    // thread: it is joined here, not cut off by the process's end.
    cricket::ReleaseSharedVoeWrapper();
    mainWnd.reset();
  }
  return result;
}

}  // namespace quvo::app
