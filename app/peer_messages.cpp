/*
 * Builds the signalling texts as jsoncpp objects and writes them through one helper, so both kinds
 * share three-space indentation and a trailing newline.
 */
#include "app/peer_messages.h"

#include <json/json.h>

namespace quvo::app {
namespace {

std::string Styled(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  return Json::writeString(builder, value) + "\n";
}

}  // namespace

std::string SessionDescriptionMessage(const std::string& type, const std::string& sdp) {
  Json::Value message;
  message["type"] = type;
  message["sdp"] = sdp;
  return Styled(message);
}

std::string CandidateMessage(const std::string& sdpMid, int sdpMLineIndex, const std::string& candidate) {
  Json::Value message;
  message["sdpMid"] = sdpMid;
  // Stored as a JSON number, not a string.
  message["sdpMLineIndex"] = sdpMLineIndex;
  message["candidate"] = candidate;
  return Styled(message);
}

}  // namespace quvo::app
