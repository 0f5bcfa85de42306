// Quelm Host.app: the container app that embeds QuelmFinderSync.appex, so that macOS runs
// the extension, and plays the Quelm app for it (see host_app.hpp). It logs to the unified
// log, in the category "app" of Quelm's subsystem, and to standard error when started from
// a terminal. SIGINT, SIGTERM or SIGHUP (as `pkill` sends) ends it as it should end: its
// heartbeat removed and the lock let go.
//
//   open "Quelm Host.app" --args --destination Archive --destination Music
//
// Exit status: 0 when stopped by a signal; 1 when it refused to serve or stopped failing.

#import <Foundation/Foundation.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "apple/extension_enablement.hpp"
#include "apple/host_app.hpp"
#include "platform/log.hpp"
#include "platform/posix.hpp"

namespace {

volatile sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

void logLine(const std::string& line) {
  quelm::platform::logNotice(line, quelm::platform::LogCategory::app);
  if (isatty(STDERR_FILENO)) quelm::platform::posix::writeAll(STDERR_FILENO, line + "\n");
}

}  // namespace

int main(int argc, char* argv[]) {
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  @autoreleasepool {
    quelm::host_app::HostApp app(quelm::host_app::destinationNamesFrom(argc, argv), logLine);
    if (!app.start()) return 1;
    quelm::host_app::offerToEnableExtension(logLine);
    // In slices, so that a stop signal is seen within a quarter of a second.
    while (stopRequested == 0 && !app.failed()) app.run(0.25);
    return app.failed() ? 1 : 0;
  }
}
