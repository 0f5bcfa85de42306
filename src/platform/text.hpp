// Unicode text operations that the extension needs from the platform.
#pragma once

#include <string>
#include <string_view>

namespace quelm::platform {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// trimmingCharacters(in: .whitespacesAndNewlines): drops, at both ends, every scalar of
// general category Z and U+0009 to U+000D and U+0085. REQUIRES: `text` is valid UTF-8.
std::string_view trimmingWhitespacesAndNewlines(std::string_view text);

// strtod in the POSIX locale, whatever the process locale is: decimal, hexadecimal,
// infinity and not-a-number forms. `text` is NUL-terminated; `*end` is set as strtod sets it.
// When the POSIX locale cannot be made, nothing is read: 0, with `*end` set to `text`.
double strtodPOSIX(const char* text, char** end);

// `text` as a JSON string, in its quotes, with every character that a terminal would not
// show as itself escaped: controls and invisible format characters (Unicode categories Cc
// and Cf) and the line and paragraph separators, as \u escapes (\n, \t and the like for the
// usual ones), so that no bidirectional override or zero-width character reaches a terminal
// raw. A byte that is not part of valid UTF-8 is shown as \ufffd.
std::string quotedForTerminal(std::string_view text);

}  // namespace quelm::platform
