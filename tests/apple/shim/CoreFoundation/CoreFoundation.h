// <CoreFoundation/CoreFoundation.h> for the GNUstep test build: GNUstep has no Core
// Foundation; the names that the macOS sources use are declared here and defined in
// tests/apple/shim/shim.mm.
#pragma once

#import "platform/apple/foundation_declarations.h"
