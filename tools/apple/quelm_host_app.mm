// Quelm Host.app: the container app that embeds QuelmFinderSync.appex, so that macOS runs
// the extension, and plays the Quelm app for it (see host_app.hpp). It logs to the unified
// log, in the category "app" of Quelm's subsystem, and to standard error when started from
// a terminal.
//
//   open "Quelm Host.app" --args --destination Archive --destination Music

#import <Foundation/Foundation.h>
#include <unistd.h>

#include <string>

#include "apple/host_app.hpp"
#include "platform/log.hpp"
#include "platform/posix.hpp"

namespace {

void logLine(const std::string& line) {
  quelm::platform::logNotice(line, quelm::platform::LogCategory::app);
  if (isatty(STDERR_FILENO)) quelm::platform::posix::writeAll(STDERR_FILENO, line + "\n");
}

}  // namespace

int main(int argc, char* argv[]) {
  @autoreleasepool {
    quelm::host_app::HostApp app(quelm::host_app::destinationNamesFrom(argc, argv), logLine);
    if (!app.start()) return 1;
    app.run();
  }
  return 0;
}
