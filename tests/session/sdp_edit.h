#pragma once
// Edits of SDP text for the peer-connection tests.
#include <string>

namespace bm::test {

// Replaces every line that begins with prefix (drops it when replacement is
// empty).
inline std::string ReplaceLine(const std::string& sdp, const std::string& prefix, const std::string& replacement) {
  std::string out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find("\r\n", pos);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(pos, end - pos);
    if (line.rfind(prefix, 0) == 0) {
      if (!replacement.empty()) out += replacement + "\r\n";
    } else {
      out += line + "\r\n";
    }
    pos = end + 2;
  }
  return out;
}

}  // namespace bm::test
