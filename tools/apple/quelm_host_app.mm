// Quelm Host.app: the container app that embeds QuelmFinderSync.appex, so that macOS runs
// the extension, and plays the Quelm app for it (see host_app.hpp). It logs through NSLog:
// to standard error when started from a terminal, and to the unified log.
//
//   open "Quelm Host.app" --args --destination Archive --destination Music

#import <Foundation/Foundation.h>

#include <string>

#include "apple/host_app.hpp"

int main(int argc, char* argv[]) {
  @autoreleasepool {
    quelm::host_app::HostApp app(quelm::host_app::destinationNamesFrom(argc, argv),
                                 [](const std::string& line) {
                                   NSLog(@"%@", [NSString stringWithUTF8String:line.c_str()]);
                                 });
    if (!app.start()) return 1;
    app.run();
  }
  return 0;
}
