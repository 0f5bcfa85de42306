// What the tests set of the stand-ins for macOS that tests/apple/shim/shim.mm provides.
#pragma once

#include <string>

namespace quelm::testing::apple {

// The container of an application group G is the directory `root`/G, made on first lookup.
// An empty `root` gives no container for any group.
void setGroupContainersRoot(const std::string& root);

// Whether the user has turned the app's extension on in System Settings (on, until a test
// says otherwise), as FIFinderSyncController.isExtensionEnabled answers; also sets to 0 the
// count below.
void setExtensionEnabled(bool enabled);
// How often +[FIFinderSyncController showExtensionManagementInterface] was called since.
int timesExtensionManagementInterfaceShown();

#ifdef __OBJC__
// The principal class's instance that NSExtensionMain made, or nil before it ran.
id principalInstance();
#endif

}  // namespace quelm::testing::apple
