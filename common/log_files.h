#pragma once
// Where the client keeps its log files, lock file and reports.
#include <string>

namespace quvo::logging {

std::string LoggingFolder();       // <AppDataFolder>/brindlemoor/logging
std::string CurrentLogFolder();    // .../logging/current_log
std::string ArchivedLogFolder();   // .../logging/archived_logs
std::string LockFilePath();        // .../logging/.lock
std::string LogReportPath();       // .../current_log/logfile.txt

}  // namespace quvo::logging
