// The extension's entry into Foundation's extension runtime.

#import <Foundation/Foundation.h>

#include <string_view>

#include "platform/extension_main.hpp"

// Foundation's extension entry. Declared here with the signature of a C entry point, so that
// this file does not depend on which Foundation header, if any, declares it; a matching
// declaration elsewhere agrees with this one.
extern "C" int NSExtensionMain(int argc, char* argv[]);

namespace quelm::platform {

// The Objective-C runtime knows the principal class by the name that the Info dictionary's
// NSExtensionPrincipalClass gives, and creates it itself; the C++ class that the principal
// class hands over to needs no registry here.
bool registerClass(std::string_view /*name*/, PrincipalClassFactory /*factory*/) { return true; }

int NSExtensionMain(int argc, char** argv) { return ::NSExtensionMain(argc, argv); }

}  // namespace quelm::platform
