// Stand-ins, for the GNUstep test build, for what macOS has and GNUstep lacks: the FinderSync
// framework (and the user's switch of the extension in System Settings), the
// application-group container, -[NSURL hasDirectoryPath] and NSExtensionMain. Only what the
// macOS sources call is here. Built without ARC, as GNUstep's runtime here has none.

#import <FinderSync/FinderSync.h>
#import <Foundation/Foundation.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shim/shim.hpp"

namespace {

// The controller's state. GCC's runtime takes no instance variables in an @implementation;
// there is one controller anyway.
NSSet<NSURL*>* directoryURLs = nil;
NSArray<NSURL*>* selectedItemURLs = nil;
NSString* groupContainersRoot = nil;
bool groupContainersRootSet = false;
// The user's switch of the extension in System Settings, and how often the app opened it.
bool extensionEnabled = true;
int extensionManagementInterfaceShown = 0;
// The principal class's instance that NSExtensionMain made; it lives until the process ends.
id extensionInstance = nil;

}  // namespace

@implementation FIFinderSync

- (void)beginRequestWithExtensionContext:(NSExtensionContext*)context {
  (void)context;
}

@end

@implementation FIFinderSyncController

+ (instancetype)defaultController {
  static FIFinderSyncController* controller = [[FIFinderSyncController alloc] init];
  return controller;
}

- (NSSet<NSURL*>*)directoryURLs {
  return directoryURLs != nil ? directoryURLs : [NSSet set];
}

- (void)setDirectoryURLs:(NSSet<NSURL*>*)urls {
  NSSet<NSURL*>* copied = [urls copy];
  [directoryURLs release];
  directoryURLs = copied;
}

- (NSArray<NSURL*>*)selectedItemURLs {
  return selectedItemURLs;
}

+ (BOOL)isExtensionEnabled {
  return extensionEnabled;
}

// On macOS System Settings opens; here the test counts.
+ (void)showExtensionManagementInterface {
  ++extensionManagementInterfaceShown;
}

+ (void)quelmTestSetSelectedItemURLs:(NSArray<NSURL*>*)urls {
  NSArray<NSURL*>* copied = [urls copy];
  [selectedItemURLs release];
  selectedItemURLs = copied;
}

@end

@implementation NSFileManager (QuelmMacOSDeclarations)

// On macOS the container lies in ~/Library/Group Containers and the sandbox grants it;
// here it is a directory under the test's root: the one that setGroupContainersRoot set or,
// in a program that never sets one (the container app), $QUELM_GNUSTEP_GROUP_CONTAINERS. A
// name that cannot be one directory gets none.
- (NSURL*)containerURLForSecurityApplicationGroupIdentifier:(NSString*)groupIdentifier {
  if (!groupContainersRootSet) {
    const char* root = getenv("QUELM_GNUSTEP_GROUP_CONTAINERS");
    quelm::testing::apple::setGroupContainersRoot(root != nullptr ? root : "");
  }
  if (groupContainersRoot == nil || groupIdentifier.length == 0 ||
      [groupIdentifier isEqualToString:@"."] || [groupIdentifier isEqualToString:@".."] ||
      [groupIdentifier rangeOfString:@"/"].location != NSNotFound) {
    return nil;
  }
  NSString* container = [groupContainersRoot stringByAppendingPathComponent:groupIdentifier];
  if (![self createDirectoryAtPath:container
          withIntermediateDirectories:YES
                           attributes:nil
                                error:nullptr]) {
    return nil;
  }
  return [NSURL fileURLWithPath:container isDirectory:YES];
}

@end

@implementation NSURL (QuelmMacOSDeclarations)

// GNUstep 1.28 has no such method: a call would fail at run time.
- (BOOL)hasDirectoryPath {
  NSString* text = [[self absoluteURL] absoluteString];
  const NSRange end =
      [text rangeOfCharacterFromSet:[NSCharacterSet characterSetWithCharactersInString:@"?#"]];
  if (end.location != NSNotFound) text = [text substringToIndex:end.location];
  return [text hasSuffix:@"/"];
}

@end

// As macOS's: creates the principal class that the Info dictionary's NSExtension names by
// NSExtensionPrincipalClass, once. Where macOS's then serves the Finder and never returns,
// this one returns 0 at once, and the test plays the Finder with the instance; a missing or
// unknown principal class is a start-up failure.
extern "C" int NSExtensionMain(int argc, char* argv[]) {
  (void)argc;
  (void)argv;
  @autoreleasepool {
    id extension = [[NSBundle mainBundle] objectForInfoDictionaryKey:@"NSExtension"];
    id name = [extension isKindOfClass:[NSDictionary class]]
                  ? [extension objectForKey:@"NSExtensionPrincipalClass"]
                  : nil;
    Class principalClass = [name isKindOfClass:[NSString class]] ? NSClassFromString(name) : Nil;
    if (principalClass == Nil) {
      std::fprintf(stderr, "NSExtensionMain: no principal class\n");
      return 1;
    }
    if (extensionInstance == nil) extensionInstance = [[principalClass alloc] init];
    return extensionInstance != nil ? 0 : 1;
  }
}

namespace quelm::testing::apple {

void setGroupContainersRoot(const std::string& root) {
  groupContainersRootSet = true;
  [groupContainersRoot release];
  groupContainersRoot = root.empty() ? nil : [[NSString alloc] initWithUTF8String:root.c_str()];
}

id principalInstance() { return extensionInstance; }

void setExtensionEnabled(bool enabled) {
  extensionEnabled = enabled;
  extensionManagementInterfaceShown = 0;
}

int timesExtensionManagementInterfaceShown() { return extensionManagementInterfaceShown; }

}  // namespace quelm::testing::apple
