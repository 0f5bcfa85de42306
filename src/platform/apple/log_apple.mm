// The system log on macOS: the unified log, through os_log.

#import <Foundation/Foundation.h>

#if __has_include(<os/log.h>)
#include <os/log.h>
#endif

#include <string>
#include <string_view>

#include "platform/log.hpp"

namespace quelm::platform {

void logError(std::string_view message) {
  const std::string text(message);
#if __has_include(<os/log.h>)
  // Public: the message names what failed and why, and never a path of the user's.
  os_log_error(OS_LOG_DEFAULT, "%{public}s", text.c_str());
#else
  // Foundation without the unified log (GNUstep, where the sources are checked).
  NSLog(@"%s", text.c_str());
#endif
}

}  // namespace quelm::platform
