#pragma once
// Keeps secrets out of log records, the page's console lines and log
// reports: the ICE password of an SDP ("a=ice-pwd:..."), SDES key material
// ("inline:..."), and the values of JSON members named "password" or
// "credential". Works on SDP as it stands (CR LF line ends) and on SDP carried
// inside JSON text (escaped "\r\n"). Pure; any thread.
#include <string>

namespace quvo::logging {

inline constexpr char kRedacted[] = "[hidden]";

// The text with every such value replaced by kRedacted.
std::string RedactSecrets(const std::string& text);

}  // namespace quvo::logging
