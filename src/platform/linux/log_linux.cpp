// The system log on Linux: standard error, which the Finder's stand-in passes on.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/log.hpp"
#include "platform/posix.hpp"

namespace quelm::platform {

namespace {

void writeLine(std::string_view message) {
  // One write for the whole line, so that lines of processes that share the stream do not
  // mix.
  std::string line(program_invocation_short_name);
  line += ": ";
  // A control character in the message, such as a line break, would break the line.
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7F ? '?' : c;
  }
  line += '\n';
  posix::writeAll(STDERR_FILENO, line);
}

}  // namespace

// Standard error has neither levels nor categories.
void logError(std::string_view message, LogCategory) { writeLine(message); }

void logNotice(std::string_view message, LogCategory) { writeLine(message); }

void logDebug(const std::function<std::string()>& message, LogCategory) {
  static const bool asked = [] {
    const char* value = getenv("QUELM_LOG_DEBUG");
    return value != nullptr && strcmp(value, "1") == 0;
  }();
  if (asked) writeLine(message());
}

}  // namespace quelm::platform
