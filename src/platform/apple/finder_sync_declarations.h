// The FinderSync names that the macOS sources use, for scripts/check-macos only: it compiles
// those sources on Linux, where GNUstep provides Foundation and AppKit but nothing provides
// FinderSync, and serves this file as <FinderSync/FinderSync.h>. On macOS the SDK's own
// framework header is used and this file is not.
//
// Written from Apple's public documentation of each name, and limited to what the sources
// use: FIMenuKind and its four kinds, the FIFinderSync base class with the one message of its
// protocol that the extension answers, and FIFinderSyncController with its shared instance,
// its monitored directory set and the selection.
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

// What an extension may implement to change the Finder; every message is optional.
@protocol FIFinderSyncProtocol
@optional
// The menu of `menuKind`, or nil for none.
- (NSMenu*)menuForMenuKind:(FIMenuKind)menuKind;
@end

// The class that a Finder Sync extension's principal class derives from.
@interface FIFinderSync : NSObject <FIFinderSyncProtocol, NSExtensionRequestHandling>
@end

// The extension's link to the Finder.
@interface FIFinderSyncController : NSExtensionContext
// The controller of this extension.
+ (instancetype)defaultController;
// The directories that the extension monitors, with everything inside them.
@property(copy) NSSet<NSURL*>* directoryURLs;
// The items selected in the Finder, or nil outside a menu request and its actions.
- (NSArray<NSURL*>*)selectedItemURLs;
@end
