#pragma once
// Small stateless helpers used across the client. Any thread may call them.
#include <cstddef>
#include <string>

namespace quvo::utilities {

// Wide to narrow: characters up to U+00FF become the byte of the same value;
// a text holding anything above U+00FF (or longer than 255) gives "".
std::string NarrowString(const std::wstring& text);
std::string IntToString(int value);

// Length of the well-formed UTF-8 character that begins at text[i] (the
// shortest form, no surrogate, nothing past U+10FFFF), or 0 when the byte
// there begins none. i < text.size().
size_t Utf8SequenceLength(const std::string& text, size_t i);
bool IsValidUtf8(const std::string& text);

// The program's version, four numbers joined by dots. Always succeeds here.
bool GetClientVersion(std::string& version);

// $XDG_DATA_HOME, else $HOME/.local/share; "" when neither is set.
std::string AppDataFolder();
// AppDataFolder() + "/brindlemoor/Music".
std::string MusicFolder();

// The service's web address: the setting "service.url" when it is an http or
// https address, else the built-in one (a setting that is neither is logged).
std::string ServiceWebAddress();

// Start with the desktop session: an XDG autostart entry running the program
// with "-autostart".
bool SetAutostart(bool enable);
bool IsAutostartEnabled();
bool WriteAutostart();

bool IsAnotherInstanceRunning();
void CountProcessesByName(const std::string& exeName, int& count);
std::string ExecutableName();
std::string ModulePath();

}  // namespace quvo::utilities
