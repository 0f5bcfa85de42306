// The extension's entry into the platform.
#pragma once

#include <memory>
#include <string_view>

#include "platform/finder_sync.hpp"

namespace quelm::platform {

using PrincipalClassFactory = std::unique_ptr<FIFinderSync> (*)();

// Makes a class known to the runtime by name, so that NSExtensionMain can create the
// principal class that the Info dictionary names. Answers true, for use in a static
// initialiser.
bool registerClass(std::string_view name, PrincipalClassFactory factory);

// NSExtensionMain: runs the extension until the host lets it go, and answers the exit
// status.
int NSExtensionMain(int argc, char** argv);

}  // namespace quelm::platform
