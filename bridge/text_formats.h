#pragma once
// Pure text helpers of the browser bridge: the page's number syntax, UTF-8
// clean-up, the texts and JSON the page receives. Any thread.
#include <map>
#include <string>
#include <vector>

#include "kit/driver_entry.h"

namespace quvo::bridge {

// Reads a number the way C's atoi does (leading blanks, an optional sign,
// digits up to the first other character, 0 without digits), but a value
// beyond the int range saturates instead of being undefined.
int ParseInt(const std::string& text);
// Whether ParseInt finds a number at all: leading blanks, an optional sign
// and at least one digit ("12", " -5", "7x"; not "", "x", "-").
bool StartsWithNumber(const std::string& text);

// Valid UTF-8 sequences stay as they are; every byte that is not part of one
// is taken as a Latin-1 character and encoded as UTF-8. The result is always
// valid UTF-8, and Latin-1 text (for example "\xE4") becomes its UTF-8 form.
std::string ConvertToUtf8(const std::string& text);

// The text with '"', '\' and control characters escaped, for use between the
// double quotes of a JSON string.
std::string EscapeJsonText(const std::string& text);

// "SCDVRS:{" "\"0\":\"name\"," ... "\"selected\":\"n\"}"; an unavailable
// driver's name is followed by "|*|".
std::string FormatDriverNames(int selected, const std::vector<webrtc::DriverEntry>& drivers);
// "\"0\":\"name\",\"1\":\"name\"" in ascending index order.
std::string FormatChannelNameMap(const std::map<int, std::string>& names);
// "SCDCHN:{\"Inputs\":{...}, \"Outputs\":{...}}".
std::string FormatChannelNames(const std::map<int, std::string>& inputs,
                               const std::map<int, std::string>& outputs);

// {"code":..,"message":..,"type":..} followed by a line feed. The three texts
// are made valid UTF-8 first, so the result is always valid JSON.
std::string FormatJsonEnvelope(const std::string& type, const std::string& code, const std::string& message);

// The body of the HTTP answer and the whole answer.
std::string FormatVersionScript(const std::string& version, bool inSession);
std::string FormatHttpAnswer(const std::string& body);

}  // namespace quvo::bridge
