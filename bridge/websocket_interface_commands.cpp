// The page's messages on "quvo-protocol": text commands and JSON messages.
// Everything here runs on the bridge's service thread.
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "bridge/text_formats.h"
#include "bridge/websocket_interface.h"
#include "common/utilities.h"

namespace quvo::bridge {

using quvo::logging::Log;
using quvo::logging::OneLineRecordText;
using quvo::utilities::IsValidUtf8;

namespace {

// Every record written by MemberError begins with this prefix, so member errors from all JSON
// codes share one recognisable start.
const char kReadPrefix[] = "WebSocketInterface::ReadQuvoMessage - code: ";

// Members are looked up with the boolean true as default, so an absent member
// and one that holds true both count as missing. A "message" that is not an
// object has no members.
Json::Value Member(const Json::Value& object, const char* name) {
  // A message that is null, an array or a scalar reads as missing for every member, so the member
  // readers below need no type test of their own.
  if (!object.isObject()) return Json::Value(true);
  return object.get(name, Json::Value(true));
}

// Only the boolean true counts as missing; a member holding false is present, so {"volume": false}
// passes this test.
bool IsMissing(const Json::Value& value) { return value.isBool() && value.asBool(); }

bool TextMember(const Json::Value& object, const char* name, std::string* out) {
  Json::Value value = Member(object, name);
  // Absent members read as true, which is not a string, so they land here too; *out is left
  // untouched on any failure.
  if (!value.isString()) return false;
  *out = value.asString();
  return true;
}

// An integer that fits 32 bits; a whole-numbered real in range counts.
bool IntMember(const Json::Value& object, const char* name, int* out) {
  Json::Value value = Member(object, name);
  // On failure *out keeps the caller's preset (0 in every caller in this file), because isInt
  // refuses the boolean true that stands for an absent member.
  if (!value.isInt()) return false;
  *out = value.asInt();
  return true;
}

// Present, not null, not a string; arrays, objects and values beyond the
// float range are refused too.
bool VolumeMember(const Json::Value& object, const char* name, float* out) {
  Json::Value value = Member(object, name);
  // The boolean false is accepted and reads as 0.0, while null, text, arrays and objects are
  // refused.
  if (IsMissing(value) || !(value.isNumeric() || value.isBool())) return false;
  auto volume = static_cast<float>(value.asDouble());
  if (!std::isfinite(volume)) return false;
  *out = volume;
  return true;
}

// A member read without a test: absent reads as 1; a value with no integer
// form (text, array, object, beyond 32 bits) gives nothing.
std::optional<int> UntestedInt(const Json::Value& object, const char* name) {
  Json::Value value = Member(object, name);
  try {
    // An absent member reads as the boolean true, so asInt gives 1; a real is truncated, e.g. 2.7
    // gives 2.
    return value.asInt();
  } catch (const Json::Exception&) {
    return std::nullopt;
  }
}

void MemberError(const std::string& text) {
  Log(quvo::logging::Error, kReadPrefix + text, FILLOG);
}

}  // namespace

// Checks the message's encoding and length, splits off a six-character command, tries it as a text
// command and otherwise parses the whole message as JSON; e.g. "SIGSER host:443" gives command
// "SIGSER" and value "host:443".
void WebSocketInterface::ReadQuvoMessage(const std::string& message) {
  // Browsers only send valid UTF-8; anything else would carry broken text
  // into the log, the signalling server and file names.
  if (!IsValidUtf8(message)) {
    Log(quvo::logging::Warning,
        "WebSocketInterface::ReadQuvoMessage() - Message dropped: not valid UTF-8 (" +
            std::to_string(message.size()) + " bytes)",
        FILLOG);
    return;
  }
  // Fewer than six characters cannot hold a command; exactly six gives an empty value.
  if (message.size() < 6) {
    Log(quvo::logging::Warning,
        "WebSocketInterface::ReadQuvoMessage() - Invalid message written to the WebsocketInterface: " + message,
        FILLOG);
    return;
  }
  // The seventh character is the separator; it is not examined.
  std::string command = message.substr(0, 6);
  // The value starts after the separator, so a message of six or seven characters has an empty
  // value.
  std::string value = message.size() > 7 ? message.substr(7) : std::string();

  // LOGGER and VOLCHL are handled without this Info record.
  if (command != "LOGGER" && command != "VOLCHL") {
    // The TURN credential is a secret: its value is never logged.
    Log(quvo::logging::Info,
        "WebSocketInterface::ReadQuvoMessage() - Retrieved " + command + ": " + (command == "TRNCRD" ? "" : value),
        FILLOG);
  }

  // Text commands are tried first; an unknown command, or ZARREC with a value other than START or
  // STOP, falls through to JSON parsing of the whole message, whose first six characters then only
  // appear in log records.
  if (HandleTextCommand(command, value)) return;

  // Echoed as the log file holds it: whoever opened the bridge writes no
  // escape sequence or line of its own to the terminal of the user.
  const std::string echo = OneLineRecordText(message);
  std::fwrite(echo.data(), 1, echo.size(), stdout);
  std::fputc('\n', stdout);
  std::string type, code;
  Json::Value messageValue;
  // The whole message, not the value, is parsed; only the code it yields chooses the handler
  // below.
  if (!ReadJSONQuvoMessage(message, type, code, messageValue)) {
    Log(quvo::logging::Warning, "WebSocketInterface::ReadQuvoMessage() - Invalid message: " + command + ": " + value,
        FILLOG);
    return;
  }
  HandleJsonMessage(code, messageValue);
}

// Returns true when the command is one of the text commands, with ZARREC counting only for START
// or STOP; false hands the message on to JSON parsing.
bool WebSocketInterface::HandleTextCommand(const std::string& command, const std::string& value) {
  static const char* const kLoginCommands[] = {"SIGSER", "STNSER", "TRNSER", "TRNCRD", "TRNUSN", "SESSID", "USERID"};
  for (const char* login : kLoginCommands) {
    // The asking connection is noted as the login's sender before the setter runs, for every login
    // command.
    if (command == login) NoteLoginCommand();
  }
  if (command == "SIGSER") {
    SetSignallingServer(value);
  } else if (command == "STNSER") {
    login_.stunServer = value;
  } else if (command == "TRNSER") {
    login_.turnServer = value;
  } else if (command == "TRNCRD") {
    SetTurnCredential(value);
  } else if (command == "TRNUSN") {
    SetTurnUserName(value);
  } else if (command == "SESSID") {
    SetSessionId(value);
  } else if (command == "USERID") {
    SetUserId(value);
  } else if (command == "VOLCHU") {
    HandlePeerVolume(value);
  } else if (command == "VOLCHL") {
    HandleLocalMonitorVolume(value);
  } else if (command == "TERMIN") {
    // Accepted; nothing to do.
  } else if (command == "SETDVR") {
    if (observer_) observer_->OnDriverSelected(ParseInt(value));
  } else if (command == "SETCHN") {
    HandleChannelSelection(value);
  } else if (command == "LOGGER") {
    if (observer_) observer_->OnSendLogReport(login_.sessionId, login_.userId, value);
  } else if (command == "LOGSEV") {
    using namespace quvo::logging;
    // Only an exact lower-case name changes the minimum severity; any other value leaves it as it
    // was, and the command still counts as handled.
    static const std::pair<const char*, severity> kLevels[] = {
        {"none", None}, {"error", Error}, {"warning", Warning}, {"info", Info}, {"debug", Debug}, {"all", All}};
    for (const auto& [name, level] : kLevels) {
      if (value == name) {
        SetMinimumSeverity(level);
        break;
      }
    }
  } else if (command == "CPANEL") {
    if (observer_) observer_->OnShowDriverControlPanel();
  } else if (command == "CLSCON") {
    if (observer_) observer_->OnDisconnectFromPeer(ParseInt(value));
  } else if (command == "ZARREC" && (value == "START" || value == "STOP")) {
    // Accepted; nothing to do.
  } else {
    return false;
  }
  return true;
}

void WebSocketInterface::SetSignallingServer(const std::string& value) {
  // The value is split at the first colon, e.g. "host:8080" gives host "host" and a port parsed
  // from "8080"; with no colon the whole text serves as host and is also parsed as port.
  size_t colon = value.find(':');
  if (colon == std::string::npos) {
    login_.host = value;
    login_.port = ParseInt(value);
  } else {
    login_.host = value.substr(0, colon);
    login_.port = ParseInt(value.substr(colon + 1));
  }
}

void WebSocketInterface::SetSessionId(const std::string& value) { login_.sessionId = value; }

void WebSocketInterface::SetTurnCredential(const std::string& value) { login_.turnCredential = value; }

void WebSocketInterface::SetTurnUserName(const std::string& value) { login_.turnUserName = value; }

// The user id is kept as a number; the session id and TURN values are kept as the page sent them.
void WebSocketInterface::SetUserId(const std::string& value) { login_.userId = ParseInt(value); }

void WebSocketInterface::HandleLocalMonitorVolume(const std::string& value) {
  // A volume that is no number would read as 0 and silence the monitor.
  if (!StartsWithNumber(value)) {
    Log(quvo::logging::Error, "WebSocketInterface::ReadQuvoMessage() - VOLCHL: the volume is not a number: '" +
                                  value.substr(0, 32) + "'",
        FILLOG);
    return;
  }
  if (observer_) observer_->OnSetLocalMonitorVolume(ParseInt(value));
}

void WebSocketInterface::HandlePeerVolume(const std::string& value) {
  // The value is "volume,peerId"; e.g. "40,7" takes the volume from the whole text and the peer id
  // from "7". Without a comma both are parsed from the same text, and only the start of the text
  // is checked to be a number.
  size_t comma = value.find(',');
  if (!StartsWithNumber(value)) {
    Log(quvo::logging::Error, "WebSocketInterface::ReadQuvoMessage() - VOLCHU: the volume is not a number: '" +
                                  value.substr(0, 32) + "'",
        FILLOG);
    return;
  }
  int volume = ParseInt(value);
  int peerId = comma == std::string::npos ? ParseInt(value) : ParseInt(value.substr(comma + 1));
  if (observer_) observer_->OnSetPeerVolume(volume, peerId);
}

void WebSocketInterface::HandleChannelSelection(const std::string& value) {
  // Up to four comma-separated numbers; missing ones stay 0, e.g. "1,2" gives 1, 2, 0, 0, and
  // anything after the fourth comma is ignored.
  int numbers[4] = {0, 0, 0, 0};
  size_t start = 0;
  for (int i = 0; i < 4 && start <= value.size(); ++i) {
    size_t comma = value.find(',', start);
    numbers[i] = ParseInt(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (observer_) observer_->OnSoundcardChannelsSelected(numbers[0], numbers[1], numbers[2], numbers[3]);
}

// Succeeds only for a JSON object whose "type" and "code" are present, not true and have a text
// form; e.g. a numeric code 5 becomes "5" and false becomes "false".
bool WebSocketInterface::ReadJSONQuvoMessage(const std::string& message, std::string& type, std::string& code,
                                             Json::Value& messageValue) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(message.data(), message.data() + message.size(), &root, &errors);
  } catch (const std::exception&) {
    parsed = false;  // too deeply nested
  }
  if (!parsed) {
    Log(quvo::logging::Warning,
        "WebSocketInterface::ReadJSONQuvoMessage() - cannot parse JSON message: '" + message + "'", FILLOG);
    return false;
  }
  // A valid JSON value that is not an object (an array, a number) is refused without a log record,
  // unlike a parse failure.
  if (!root.isObject()) return false;
  Json::Value typeValue = root.get("type", Json::Value(true));
  Json::Value codeValue = root.get("code", Json::Value(true));
  if (IsMissing(typeValue) || IsMissing(codeValue)) return false;
  try {
    type = typeValue.asString();
    code = codeValue.asString();
  } catch (const Json::Exception&) {
    return false;  // an array or an object has no text form
  }
  // Without a "message" member the value is null, which Member reads as missing for every member.
  messageValue = root.isMember("message") ? root["message"] : Json::Value();
  return true;
}

// Each known code checks its members in order and stops at the first bad one, logging which member
// failed; the observer is called only when every member passed.
void WebSocketInterface::HandleJsonMessage(const std::string& code, const Json::Value& messageValue) {
  if (code == BTEXIN) {
    HandleSongExistingInfo(messageValue);
  } else if (code == BTNWIN) {
    int songId = 0;
    // songId is checked but not passed on; only a valid one leads to the BTISRD reply.
    if (!IntMember(messageValue, "songId", &songId)) {
      MemberError("SONG_NEW_INFO - Bad or missing songId");
      return;
    }
    SendJSONMessage("protocol", BTISRD, "");
  } else if (code == BTDOPL) {
    if (observer_) observer_->OnPlayTracks();
  } else if (code == BTDOST) {
    if (observer_) observer_->OnStopTracks();
  } else if (code == BTDORE) {
    if (observer_) observer_->OnRecordTrack();
  } else if (code == BTDOUP) {
    std::string remoteFileName;
    int takeId = 0;
    if (!TextMember(messageValue, "remoteFileName", &remoteFileName)) {
      MemberError("SONG_UPLOAD_TAKE - Bad or missing remoteFileName");
      return;
    }
    if (!IntMember(messageValue, "takeId", &takeId)) {
      MemberError("SONG_UPLOAD_TAKE - Bad or missing takeId");
      return;
    }
    // The extension is appended here, e.g. "take42" is uploaded as "take42.opus".
    if (observer_) observer_->OnUploadTrack(remoteFileName + ".opus", takeId);
  } else if (code == BTSTVL) {
    int inputId = 0;
    float volume = 0;
    if (!IntMember(messageValue, "inputId", &inputId)) {
      MemberError("TRACK_SET_VOLUME - Bad or missing inputId");
      return;
    }
    // The inputId is checked before the volume, so a message with both bad logs only the inputId.
    if (!VolumeMember(messageValue, "volume", &volume)) {
      MemberError("TRACK_SET_VOLUME - Bad or missing volume");
      return;
    }
    if (observer_) observer_->OnSetTrackVolume(inputId, volume);
  } else if (code == BTDODT) {
    int takeId = 0;
    if (!IntMember(messageValue, "takeId", &takeId)) {
      MemberError("SONG_DELETE_TAKE - Bad or missing takeId");
      return;
    }
    if (observer_) observer_->OnDeleteTake(takeId);
  } else if (code == ADORST) {
    if (observer_) observer_->OnResetAudioDevice();
  } else if (code == TRCRFM) {
    int clientInputId = 0;
    if (!IntMember(messageValue, "clientInputId", &clientInputId)) {
      MemberError("TRACK_REMOVED_FROM_MIX - Bad or missing clientInputId");
      return;
    }
    if (observer_) observer_->OnTrackRemovedFromMix(clientInputId);
  }
  // Any other code is ignored.
}

// songId is read without a test, so an absent songId reads as 1; a tracks member that is not an
// array gives an empty map, and the reply and the observer call still follow.
void WebSocketInterface::HandleSongExistingInfo(const Json::Value& messageValue) {
  std::optional<int> songId = UntestedInt(messageValue, "songId");
  if (!songId) {
    MemberError("SONG_EXISTING_INFO - Bad songId");
    return;
  }
  BackingTrackMap tracks;
  // Each bad element is logged and skipped on its own; the good elements still reach the observer.
  Json::Value list = Member(messageValue, "tracks");
  if (list.isArray()) {
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      const Json::Value& element = list[i];
      std::string clientUrl;
      int trackId = 0;
      if (!TextMember(element, "track_clientUrl", &clientUrl)) {
        MemberError("SONG_EXISTING_INFO - Bad or Missing track_clientUrl");
        continue;
      }
      if (!IntMember(element, "track_id", &trackId)) {
        MemberError("SONG_EXISTING_INFO - Bad or missing track_id");
        continue;
      }
      // An absent track_gain reads as 1, like an absent songId.
      std::optional<int> gain = UntestedInt(element, "track_gain");
      if (!gain) {
        MemberError("SONG_EXISTING_INFO - Bad track_gain");
        continue;
      }
      auto track = std::make_shared<BackingTrack>();
      // The first character of the URL is dropped, e.g. "/a.wav" is stored as "a.wav"; URLs of one
      // character all become empty and only the first of them is kept.
      track->clientUrl = clientUrl.size() > 1 ? clientUrl.substr(1) : std::string();
      track->gain = *gain;
      track->trackId = trackId;
      // A second track under the same URL is dropped.
      tracks.emplace(track->clientUrl, track);
    }
  }
  // The BTISDW reply is sent before the observer receives the tracks.
  SendJSONMessage("protocol", BTISDW, "");
  if (observer_) observer_->OnAddBackingTracks(*songId, tracks);
}

}  // namespace quvo::bridge
