// The Foundation names that the macOS sources use and that GNUstep, against which they are
// compiled on Linux (scripts/check-macos, and the GNUstep test build), does not declare.
// Both include this file ahead of every source. On macOS the SDK's own headers are used and
// this file is not.
//
// Written from Apple's public documentation of each name, and limited to what the sources
// use.
#pragma once

#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

@interface NSFileManager (QuelmMacOSDeclarations)
// The directory URL of the shared container of the application group `groupIdentifier`.
// Declared nullable, but on macOS it gives a URL of the expected form even for a group that
// is not valid or that the signature does not grant: whether the container can be reached
// is the sandbox's decision, at the first access.
- (nullable NSURL*)containerURLForSecurityApplicationGroupIdentifier:(NSString*)groupIdentifier;
@end

@interface NSURL (QuelmMacOSDeclarations)
// Whether the URL's path names a directory, that is, ends with "/".
@property(readonly) BOOL hasDirectoryPath;
@end

NS_ASSUME_NONNULL_END
