// The FinderSync names that the macOS sources use, for builds on Linux only, where GNUstep
// provides Foundation and AppKit but nothing provides FinderSync: scripts/check-macos serves
// this file as <FinderSync/FinderSync.h>, and the GNUstep test build's stand-in header
// imports it (tests/apple/shim/). On macOS the SDK's own framework header is used and this
// file is not.
//
// Written from Apple's public documentation of each name, and limited to what the sources
// use: FIMenuKind and its four kinds, the FIFinderSync base class with the one message of its
// protocol that the extension answers, and FIFinderSyncController with its shared instance,
// its monitored directory set and the selection, and the two class methods that the
// containing app calls about its extension.
#pragma once

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

// The kind of menu that the Finder asks an extension for.
typedef NS_ENUM(NSUInteger, FIMenuKind) {
  FIMenuKindContextualMenuForItems = 0,      // the contextual menu of the selected items
  FIMenuKindContextualMenuForContainer = 1,  // the contextual menu of a window's background
  FIMenuKindContextualMenuForSidebar = 2,    // the contextual menu of a sidebar item
  FIMenuKindToolbarItemMenu = 3,             // the menu of the extension's toolbar button
};

NS_ASSUME_NONNULL_BEGIN

// What an extension may implement to change the Finder; every message is optional. The
// protocol has the class's name in Objective-C (Swift alone calls it FIFinderSyncProtocol).
@protocol FIFinderSync <NSObject>
@optional
// The menu of `menuKind`, or nil for none.
- (nullable NSMenu*)menuForMenuKind:(FIMenuKind)menuKind;
@end

// The class that a Finder Sync extension's principal class derives from.
@interface FIFinderSync : NSObject <FIFinderSync, NSExtensionRequestHandling>
@end

// The extension's link to the Finder.
@interface FIFinderSyncController : NSExtensionContext
// The controller of this extension.
+ (instancetype)defaultController;
// The directories that the extension monitors, with everything inside them. Setting nil
// resets the set to its default; reading never gives nil.
@property(copy, null_resettable) NSSet<NSURL*>* directoryURLs;
// The items selected in the Finder, or nil outside a menu request and its actions.
- (nullable NSArray<NSURL*>*)selectedItemURLs;
// Whether the user has turned on the extension of the calling app (macOS 10.14 and later).
@property(class, readonly, getter=isExtensionEnabled) BOOL extensionEnabled;
// Opens the place in System Settings where the user turns extensions on and off (macOS
// 10.14 and later).
+ (void)showExtensionManagementInterface;
@end

NS_ASSUME_NONNULL_END
