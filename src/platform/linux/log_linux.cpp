// The system log on Linux: standard error, which the Finder's stand-in passes on.

#include <errno.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/log.hpp"

namespace quelm::platform {

void logError(std::string_view message) {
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
  std::string_view left(line);
  while (!left.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace quelm::platform
