/*
 * Builds the FTP settings from the platform settings file, using the built-in defaults for keys
 * that are absent.
 */
#include "transfer/ftp_settings.h"

#include "platform/settings.h"

namespace quvo::utilities {

FtpSettings LoadFtpSettings() {
  const quvo::platform::Settings settings = quvo::platform::Settings::Load();
  FtpSettings ftp;
  ftp.serverAddress = settings.GetOr("ftp.host", kDefaultFtpServerAddress);
  ftp.userName = settings.GetOr("ftp.user", kDefaultFtpUserName);
  // An empty value counts as no password.
  ftp.password = settings.GetOr("ftp.password", "");
  ftp.hasPassword = !ftp.password.empty();
  const FtpTimeouts defaults;
  int connectMs = settings.GetInt("ftp.connect_timeout_ms", defaults.connectMs);
  int replyMs = settings.GetInt("ftp.reply_timeout_ms", defaults.replyMs);
  int transferMs = settings.GetInt("ftp.transfer_timeout_ms", defaults.transferMs);
  // A time-out of zero or below falls back to its default: for example, ftp.reply_timeout_ms = -5
  // yields defaults.replyMs.
  ftp.timeouts.connectMs = connectMs > 0 ? connectMs : defaults.connectMs;
  ftp.timeouts.replyMs = replyMs > 0 ? replyMs : defaults.replyMs;
  ftp.timeouts.transferMs = transferMs > 0 ? transferMs : defaults.transferMs;
  return ftp;
}

}  // namespace quvo::utilities
