#include "container/heartbeat.hpp"

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "container/app_group.hpp"
#include "platform/date.hpp"
#include "platform/file_manager.hpp"
#include "platform/text.hpp"

namespace quelm::container {

// Every way the heartbeat can fail to show a running host ends in `return false`: the
// menu then offers the hint to open the host application. That is the design.
bool isHostAppRunning() {
  const auto url = containerItemURL(kHeartbeatEntry);
  if (!url) return false;
  const auto contents = platform::stringWithContentsOfURL(*url);
  if (!contents) return false;
  return isHeartbeatFresh(*contents);
}

std::optional<double> heartbeatTime(const std::string& contents) {
  const std::string_view text = platform::trimmingWhitespacesAndNewlines(contents);
  // The conversion reads a NUL-terminated string, so a NUL character ends the text. It
  // reads the text where it stands in `contents`, which a NUL ends: the white space that
  // may follow the trimmed text cannot continue a number, so the conversion stops at the
  // trimmed text's end at the latest. An empty text starts at the terminating NUL.
  const char* const first = text.data();
  const char* const last = first + text.size();
  switch (first[0]) {
    case '\0':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return std::nullopt;
    default:
      break;
  }
  char* end = nullptr;
  const double heartbeat = platform::strtodPOSIX(first, &end);
  if (end == first || (end != last && *end != '\0')) return std::nullopt;
  return heartbeat;
}

bool isHeartbeatFresh(const std::string& contents) {
  const std::optional<double> heartbeat = heartbeatTime(contents);
  if (!heartbeat) return false;
  // Taken after the conversion.
  const double now = platform::Date::now().timeIntervalSince1970();
  // Strict: an age of exactly heartbeatMaxAge is stale, and NaN compares false.
  return heartbeatMaxAge > now - *heartbeat;
}

std::string heartbeatText(double secondsSince1970) {
  // Three decimals (milliseconds) fit for every time that a clock gives. A number too large
  // for them in this room (from about 10^60 seconds on) is written in the shortest form that reads
  // back as the same double, which takes at most 24 characters.
  char text[64];
  char* const end = text + sizeof text - 1;  // room for the line break
  auto converted =
      std::to_chars(text, end, secondsSince1970, std::chars_format::fixed, /*precision=*/3);
  if (converted.ec != std::errc()) converted = std::to_chars(text, end, secondsSince1970);
  if (converted.ec != std::errc()) return {};
  *converted.ptr = '\n';
  return std::string(text, static_cast<std::size_t>(converted.ptr + 1 - text));
}

}  // namespace quelm::container
