#pragma once
// The page's login record, filled by its text commands. Only host, port,
// userId and sessionId are passed on; the STUN and TURN values are required
// for completeness only. The TURN credential is never logged.
#include <string>

namespace quvo::bridge {

struct LoginData {
  std::string host;            // "SIGSER"
  int port = -1;               // "SIGSER"
  std::string stunServer;      // "STNSER"
  std::string turnServer;      // "TRNSER"
  std::string turnCredential;  // "TRNCRD"
  std::string turnUserName;    // "TRNUSN"
  std::string sessionId;       // "SESSID"
  int userId = -1;             // "USERID"
};

void ClearLoginData(LoginData& login);
bool IsLoginDataComplete(const LoginData& login);

}  // namespace quvo::bridge
