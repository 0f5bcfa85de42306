// The principal class that the Finder's extension runtime creates by the name in the Info
// dictionary: an Objective-C subclass of FIFinderSync that hands every message over to the
// C++ extension object and gives the Finder its menu as AppKit's NSMenu.

#import <AppKit/AppKit.h>
#import <FinderSync/FinderSync.h>

#include <memory>
#include <optional>

#include "extension/quelm_finder_extension.hpp"
#include "platform/app_kit.hpp"
#import "platform/apple/app_kit_bridge.h"
#include "platform/finder_sync.hpp"

@interface QuelmFinderExtension : FIFinderSync {
  // The C++ extension object. It has no state of its own; this pointer is how the messages
  // reach it, and it goes when this object goes.
  std::unique_ptr<quelm::extension::QuelmFinderExtension> _extension;
}
// The actions of the menu's items. The Finder sends them to this object with the chosen
// item as the sender.
- (IBAction)sortWithRules:(id)sender;
- (IBAction)moveTo:(id)sender;
@end

@implementation QuelmFinderExtension

- (instancetype)init {
  self = [super init];
  if (self != nil) {
    // Made after the base class is initialised: it registers the monitored directory.
    _extension = std::make_unique<quelm::extension::QuelmFinderExtension>();
  }
  return self;
}

- (NSMenu*)menuForMenuKind:(FIMenuKind)menuKind {
  const std::optional<quelm::platform::NSMenu> menu =
      _extension->menuForMenuKind(static_cast<quelm::platform::FIMenuKind>(menuKind));
  if (!menu) return nil;
  return quelm::platform::apple::appKitMenu(*menu);
}

- (IBAction)sortWithRules:(id)sender {
  // The sender is not looked at.
  _extension->sortWithRules(quelm::platform::NSMenuItem("", std::nullopt, ""));
}

- (IBAction)moveTo:(id)sender {
  // Only a menu item carries the tag and the title that name a destination; any other
  // sender names none.
  if (![sender isKindOfClass:[NSMenuItem class]]) return;
  _extension->moveTo(quelm::platform::apple::platformMenuItem(sender));
}

@end
