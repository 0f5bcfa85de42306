// The system log, as os_log gives it on macOS.
#pragma once

#include <string_view>

namespace quelm::platform {

// Records `message`, one line of text, as an error in the system log: the unified log on
// macOS, standard error (after the program's name, control characters shown as "?") on
// Linux. Never fails; a message that cannot be recorded is dropped. The message is shown to
// anyone who reads the log, so it must hold nothing private, such as the paths of the
// user's files.
void logError(std::string_view message);

}  // namespace quelm::platform
