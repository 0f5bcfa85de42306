// Whether the user has turned on the Finder extension that this app embeds, and, when not,
// the way to turn it on, which the container app offers once each time it starts. Plain C++
// to its callers; the Objective-C stays in extension_enablement.mm.
//
// A Finder Sync extension is off until it is turned on (in System Settings, or elected with
// pluginkit), and while it is off the Finder offers no menu at all, not even the hint. The
// app has no window to ask in: it says so in its log and opens the place in System Settings
// where the user turns the extension on.
#pragma once

#include <functional>
#include <string>

namespace quelm::host_app {

// Asks the system whether the extension of this app is enabled. Logs the answer through
// `log`; when it is not enabled, also opens the place in System Settings where the user
// turns it on (where the system version has one). Answers whether it was enabled.
bool offerToEnableExtension(const std::function<void(const std::string& line)>& log);

}  // namespace quelm::host_app
