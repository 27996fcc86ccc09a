#pragma once
// The JSON texts peers exchange through the signalling server: a session
// description {"sdp","type"} and an ICE candidate {"candidate","sdpMid",
// "sdpMLineIndex"}, written in jsoncpp's styled form. Pure; any thread.
#include <string>

namespace quvo::app {

std::string SessionDescriptionMessage(const std::string& type, const std::string& sdp);
std::string CandidateMessage(const std::string& sdpMid, int sdpMLineIndex, const std::string& candidate);

}  // namespace quvo::app
