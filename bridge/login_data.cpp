/*
 * Resets a login record to its defaults and reports complete only when no field still holds -1 or
 * an empty string.
 */
#include "bridge/login_data.h"

namespace quvo::bridge {

void ClearLoginData(LoginData& login) { login = LoginData(); }

bool IsLoginDataComplete(const LoginData& login) {
  return login.userId != -1 && !login.sessionId.empty() && !login.turnUserName.empty() &&
         !login.turnCredential.empty() && !login.turnServer.empty() && !login.stunServer.empty() &&
         !login.host.empty() && login.port != -1;
}

}  // namespace quvo::bridge
