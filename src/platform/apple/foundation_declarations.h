// The Foundation and Core Foundation names that the macOS sources use and that GNUstep,
// against which scripts/check-macos compiles them on Linux, does not declare. The check
// includes this file ahead of every source and also serves it as
// <CoreFoundation/CoreFoundation.h>. On macOS the SDK's own headers are used and this file
// is not.
//
// Written from Apple's public documentation of each name, and limited to what the sources
// use.
#pragma once

#import <Foundation/Foundation.h>

@interface NSFileManager (QuelmMacOSDeclarations)
// The directory of the shared container of the application group `groupIdentifier`, or nil.
- (NSURL*)containerURLForSecurityApplicationGroupIdentifier:(NSString*)groupIdentifier;
@end

@interface NSURL (QuelmMacOSDeclarations)
// Whether the URL's path names a directory, that is, ends with "/".
@property(readonly) BOOL hasDirectoryPath;
@end

// Core Foundation's type identifiers, which tell a boolean from a number.
typedef unsigned long CFTypeID;
typedef const void* CFTypeRef;
extern "C" CFTypeID CFGetTypeID(CFTypeRef cf);
extern "C" CFTypeID CFBooleanGetTypeID(void);
