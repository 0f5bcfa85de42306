// The system log on macOS: the unified log, through os_log, under Quelm's subsystem.

#import <Foundation/Foundation.h>

#if __has_include(<os/log.h>)
#include <os/log.h>
#endif

#include <functional>
#include <string>
#include <string_view>

#include "platform/log.hpp"

namespace quelm::platform {
namespace {

#if __has_include(<os/log.h>)
// One log object per category, made once and kept for the life of the process.
os_log_t logFor(LogCategory category) {
  static const os_log_t extension = os_log_create("com.mirnovask.quelm", "extension");
  static const os_log_t app = os_log_create("com.mirnovask.quelm", "app");
  return category == LogCategory::app ? app : extension;
}
#endif

}  // namespace

// Every level is public: the messages name what happened and why, and never a path of the
// user's (see log.hpp).
void logError(std::string_view message, LogCategory category) {
  const std::string text(message);
#if __has_include(<os/log.h>)
  os_log_error(logFor(category), "%{public}s", text.c_str());
#else
  // Foundation without the unified log (GNUstep, where the sources are checked).
  (void)category;
  NSLog(@"%s", text.c_str());
#endif
}

void logDebug(const std::function<std::string()>& message, LogCategory category) {
#if __has_include(<os/log.h>)
  if (!os_log_debug_enabled(logFor(category))) return;
  os_log_debug(logFor(category), "%{public}s", message().c_str());
#else
  // Foundation without the unified log keeps no debug level.
  (void)message;
  (void)category;
#endif
}

void logNotice(std::string_view message, LogCategory category) {
  const std::string text(message);
#if __has_include(<os/log.h>)
  os_log(logFor(category), "%{public}s", text.c_str());
#else
  (void)category;
  NSLog(@"%s", text.c_str());
#endif
}

}  // namespace quelm::platform
