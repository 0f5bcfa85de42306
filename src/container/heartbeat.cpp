#include "container/heartbeat.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "container/app_group.hpp"
#include "platform/date.hpp"
#include "platform/file_manager.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quelm::container {

namespace {

// Strict: an age of exactly heartbeatMaxAge is stale, and NaN compares false.
bool isFreshAt(double age) { return heartbeatMaxAge > age; }

// Says, at debug level, why the host application counts as not running; `why` makes the
// reason only when it is said.
template <typename Why>
void sayNotRunning(const Why& why) {
  platform::logDebug([&why] { return "the host application counts as not running: " + why(); });
}

}  // namespace

// Every way the heartbeat can fail to show a running host ends in `return false`: the
// menu then offers the hint to open the host application. That is the design; the reason
// goes to the log at debug level only.
bool isHostAppRunning() {
  const auto url = containerItemURL(kHeartbeatEntry);
  if (!url) {
    sayNotRunning([] { return std::string("there is no shared container"); });
    return false;
  }
  std::string failure;
  const auto contents = platform::stringWithContentsOfURL(*url, &failure);
  if (!contents) {
    sayNotRunning([&failure] { return failure; });
    return false;
  }
  const std::optional<double> heartbeat = heartbeatTime(*contents);
  if (!heartbeat) {
    sayNotRunning([&] {
      const std::string_view text = platform::trimmingWhitespacesAndNewlines(*contents);
      return "the heartbeat " + url->path(false) +
             (text.empty() ? " is empty"
                           : " holds no time: " + platform::quotedForTerminal(text.substr(0, 40)));
    });
    return false;
  }
  // Taken after the read.
  const double age = platform::Date::now().timeIntervalSince1970() - *heartbeat;
  if (isFreshAt(age)) return true;
  sayNotRunning([&] {
    if (!std::isfinite(age)) {
      return "the heartbeat " + url->path(false) + " holds " + std::to_string(*heartbeat) +
             ", which is never fresh";
    }
    return "the heartbeat " + url->path(false) + " is " + std::to_string(std::llround(age)) +
           " seconds old; it counts while it is younger than " +
           std::to_string(static_cast<int>(heartbeatMaxAge)) + " seconds";
  });
  return false;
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
  // Now is taken after the conversion.
  return heartbeat && isFreshAt(platform::Date::now().timeIntervalSince1970() - *heartbeat);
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
