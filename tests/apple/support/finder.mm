#import "support/finder.hpp"

#import <AppKit/AppKit.h>
#import <FinderSync/FinderSync.h>
#import <Foundation/Foundation.h>

#include "platform/extension_main.hpp"
#include "shim/shim.hpp"

// Counts the notifications of one name, and the markers that the test posts after them.
@interface QuelmTestNotificationCounter : NSObject {
 @public
  int received;
  int markers;
}
- (void)receive:(NSNotification*)notification;
- (void)receiveMarker:(NSNotification*)notification;
@end

@implementation QuelmTestNotificationCounter
- (void)receive:(NSNotification*)notification {
  (void)notification;
  ++received;
}
- (void)receiveMarker:(NSNotification*)notification {
  (void)notification;
  ++markers;
}
@end

namespace quelm::testing::apple {
namespace {

NSString* text(std::string_view bytes) {
  return [[[NSString alloc] initWithBytes:bytes.data()
                                   length:bytes.size()
                                 encoding:NSUTF8StringEncoding] autorelease];
}

std::string utf8(NSString* string) { return string != nil ? std::string([string UTF8String]) : ""; }

Menu menuValue(NSMenu* menu) {
  Menu value;
  value.title = utf8([menu title]);
  value.autoenablesItems = [menu autoenablesItems] == YES;
  for (NSMenuItem* item in [menu itemArray]) {
    MenuItem itemValue;
    itemValue.title = utf8([item title]);
    if (SEL action = [item action]) itemValue.action = utf8(NSStringFromSelector(action));
    itemValue.keyEquivalent = utf8([item keyEquivalent]);
    itemValue.tag = static_cast<std::int64_t>([item tag]);
    itemValue.enabled = [item isEnabled] == YES;
    itemValue.separator = [item isSeparatorItem] == YES;
    itemValue.hasTarget = [item target] != nil;
    if ([item hasSubmenu]) itemValue.submenu = std::make_shared<Menu>(menuValue([item submenu]));
    value.items.push_back(std::move(itemValue));
  }
  return value;
}

// Sends `action` to the extension object with `sender`, when the object answers it.
bool send(SEL action, id sender) {
  id extension = principalInstance();
  if (action == nullptr || extension == nil || ![extension respondsToSelector:action]) return false;
  [extension performSelector:action withObject:sender];
  return true;
}

NSString* const kMarkerName = @"com.mirnovask.quelm.test.marker";

}  // namespace

void startAppKit() {
  @autoreleasepool {
    [NSApplication sharedApplication];
  }
}

bool notificationServerRegistered() {
  @autoreleasepool {
    return [[NSMessagePortNameServer sharedInstance] portForName:@"GDNCServer"] != nil;
  }
}

int startExtension(int argc, char** argv) { return platform::NSExtensionMain(argc, argv); }

std::set<std::string> monitoredDirectoryURLs() {
  std::set<std::string> urls;
  @autoreleasepool {
    for (NSURL* url in [[FIFinderSyncController defaultController] directoryURLs]) {
      urls.insert(utf8([url absoluteString]));
    }
  }
  return urls;
}

void setSelection(const std::optional<std::vector<std::string>>& paths) {
  @autoreleasepool {
    NSMutableArray<NSURL*>* urls = nil;
    if (paths) {
      urls = [NSMutableArray array];
      for (const std::string& path : *paths) [urls addObject:[NSURL fileURLWithPath:text(path)]];
    }
    [FIFinderSyncController quelmTestSetSelectedItemURLs:urls];
  }
}

std::optional<Menu> menuForMenuKind(std::uint64_t menuKind) {
  @autoreleasepool {
    NSMenu* menu = [principalInstance() menuForMenuKind:static_cast<FIMenuKind>(menuKind)];
    if (menu == nil) return std::nullopt;
    return menuValue(menu);
  }
}

bool chooseItem(std::string_view title) {
  @autoreleasepool {
    NSMenu* menu = [principalInstance() menuForMenuKind:FIMenuKindContextualMenuForItems];
    if ([menu numberOfItems] != 1) return false;
    NSMenu* itemsMenu = [[menu itemAtIndex:0] submenu];
    // GNUstep answers the item as id<NSMenuItem>; it is an NSMenuItem.
    NSMenuItem* chosen = (NSMenuItem*)[itemsMenu itemWithTitle:text(title)];
    if (chosen == nil) return false;
    return send([chosen action], chosen);
  }
}

bool sendAction(std::string_view action, std::string_view title, std::int64_t tag) {
  @autoreleasepool {
    const SEL selector = NSSelectorFromString(text(action));
    NSMenuItem* sender = [[[NSMenuItem alloc] initWithTitle:text(title)
                                                     action:selector
                                              keyEquivalent:@""] autorelease];
    [sender setTag:static_cast<NSInteger>(tag)];
    return send(selector, sender);
  }
}

bool sendActionFromNonItem(std::string_view action) {
  @autoreleasepool {
    return send(NSSelectorFromString(text(action)), @"not a menu item");
  }
}

struct NotificationObserver::Impl {
  QuelmTestNotificationCounter* counter;
};

NotificationObserver::NotificationObserver(std::string_view name)
    : impl_(std::make_unique<Impl>()) {
  @autoreleasepool {
    impl_->counter = [[QuelmTestNotificationCounter alloc] init];
    NSDistributedNotificationCenter* center = [NSDistributedNotificationCenter defaultCenter];
    [center addObserver:impl_->counter
               selector:NSSelectorFromString(@"receive:")
                   name:text(name)
                 object:nil];
    [center addObserver:impl_->counter
               selector:NSSelectorFromString(@"receiveMarker:")
                   name:kMarkerName
                 object:nil];
  }
}

NotificationObserver::~NotificationObserver() {
  @autoreleasepool {
    [[NSDistributedNotificationCenter defaultCenter] removeObserver:impl_->counter];
    [impl_->counter release];
  }
}

int NotificationObserver::receivedAfterSettling(std::chrono::milliseconds timeout) {
  @autoreleasepool {
    QuelmTestNotificationCounter* counter = impl_->counter;
    const int markers = counter->markers;
    [[NSDistributedNotificationCenter defaultCenter] postNotificationName:kMarkerName
                                                                   object:nil
                                                                 userInfo:nil
                                                       deliverImmediately:YES];
    NSDate* deadline = [NSDate dateWithTimeIntervalSinceNow:timeout.count() / 1000.0];
    while (counter->markers == markers && [deadline timeIntervalSinceNow] > 0) {
      [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode
                               beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.05]];
    }
    return counter->markers == markers ? -1 : counter->received;
  }
}

}  // namespace quelm::testing::apple
