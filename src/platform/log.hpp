// The system log, as os_log gives it on macOS.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quelm::platform {

// The part of Quelm that records a message. On macOS it is the message's category in the
// unified log, under the subsystem "com.mirnovask.quelm" ("extension" or "app"), so that
// `log stream --predicate 'subsystem == "com.mirnovask.quelm"'` shows both parts.
enum class LogCategory { extension, app };

// Records `message`, one line of text, as an error in the system log: the unified log on
// macOS, standard error (after the program's name, control characters shown as "?") on
// Linux. Never fails; a message that cannot be recorded is dropped. The message is shown to
// anyone who reads the log, so it must hold nothing private, such as the paths of the
// user's files.
void logError(std::string_view message, LogCategory category = LogCategory::extension);

// Records `message` as logError does, as a notice (the unified log's default level) rather
// than an error.
void logNotice(std::string_view message, LogCategory category);

// Records the message that `message` makes as a debug message, for someone who asks why: on
// macOS at the unified log's debug level, on Linux only when the environment holds
// QUELM_LOG_DEBUG=1 (as quelm-finder sets it for the extension it runs). `message` is
// called only when the message is recorded.
void logDebug(const std::function<std::string()>& message,
              LogCategory category = LogCategory::extension);

}  // namespace quelm::platform
