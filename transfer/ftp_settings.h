#pragma once
// The FTP account of the service, read from the settings file for every job
// (so a changed file takes effect with the next job). Keys:
//   ftp.host               host ":" port        default kDefaultFtpServerAddress
//   ftp.user               user name            default kDefaultFtpUserName
//   ftp.password           password             no default; never logged
//   ftp.connect_timeout_ms TCP connect limit    default FtpTimeouts{}.connectMs
//   ftp.reply_timeout_ms   reply / data limit   default FtpTimeouts{}.replyMs
//   ftp.transfer_timeout_ms one file transfer   default FtpTimeouts{}.transferMs
#include <string>

#include "transfer/ftp_client.h"

namespace quvo::utilities {

inline constexpr const char* kDefaultFtpServerAddress = "ftp.brindlemoor.com:21";
inline constexpr const char* kDefaultFtpUserName = "zavivevara";

struct FtpSettings {
  std::string serverAddress = kDefaultFtpServerAddress;  // FtpServerAddress
  std::string userName = kDefaultFtpUserName;            // FtpUserName
  std::string password;                                  // FtpPassword; empty when not set
  bool hasPassword = false;
  FtpTimeouts timeouts;
};

// Reads the current user's settings file (platform/settings.h).
FtpSettings LoadFtpSettings();

}  // namespace quvo::utilities
