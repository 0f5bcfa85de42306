// The enablement check over FIFinderSyncController, whose class methods answer a containing
// app about its own extension (macOS 10.14 and later).

#import <FinderSync/FinderSync.h>
#import <Foundation/Foundation.h>

#include "apple/extension_enablement.hpp"

namespace quelm::host_app {

bool offerToEnableExtension(const std::function<void(const std::string& line)>& log) {
  @autoreleasepool {
    if ([FIFinderSyncController isExtensionEnabled]) {
      log("the Finder extension is enabled");
      return true;
    }
    log("the Finder extension is not enabled, so the Finder shows no Quelm menu: opening "
        "System Settings, where you turn it on");
    [FIFinderSyncController showExtensionManagementInterface];
    return false;
  }
}

}  // namespace quelm::host_app
