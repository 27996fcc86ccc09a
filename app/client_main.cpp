#include "app/client_main.h"

#include <glib-unix.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/log_files.h"
#include "common/logging.h"
#include "common/utilities.h"
#include "kit/thread.h"
#include "transfer/ftp_transfer.h"

namespace quvo::app {
namespace {

using quvo::logging::Info;
using quvo::logging::Log;

// SIGTERM and SIGINT ask for the same orderly close as the tray's Close.
gboolean OnQuitSignal(gpointer thread) {
  static_cast<talk_base::Thread*>(thread)->Quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int ClientMain(int argc, char** argv) {
  if (quvo::utilities::IsAnotherInstanceRunning()) return 0;

  // "-autostart" anywhere in the command line, also inside a longer word.
  std::string commandLine;
  for (int i = 1; i < argc; ++i) commandLine += std::string(argv[i]) + " ";
  const bool autostart = commandLine.find("-autostart") != std::string::npos;
  (void)autostart;  // the main window uses it to skip the balloon tip

  std::string version;
  quvo::utilities::GetClientVersion(version);

  if (quvo::utilities::AppDataFolder().empty()) {
    std::fprintf(stderr,
                 "brindlemoor-client: cannot find a data folder: set HOME or XDG_DATA_HOME.\n");
    return 1;
  }

  ::signal(SIGPIPE, SIG_IGN);

  // A log report of an unclean previous run is uploaded by an FTP job.
  quvo::logging::SetLogReportUploader(quvo::utilities::UploadFileAndWait);
  quvo::logging::InitLogging(quvo::logging::Info, true);
  Log(Info, "wWinMain() - Starting client (Version " + version + ")", FILLOG);

  int result = 0;
  {
    talk_base::AutoThread mainThread;
    guint termWatch = g_unix_signal_add(SIGTERM, OnQuitSignal, &mainThread);
    guint intWatch = g_unix_signal_add(SIGINT, OnQuitSignal, &mainThread);

    Log(Info, "wWinMain() - Entering the main loop.", FILLOG);
    mainThread.Run();
    Log(Info, "wWinMain() - Exited the main loop.", FILLOG);
    quvo::logging::DeinitLogging();
    std::this_thread::sleep_for(std::chrono::seconds(1));

    g_source_remove(termWatch);
    g_source_remove(intWatch);
  }
  return result;
}

}  // namespace quvo::app
