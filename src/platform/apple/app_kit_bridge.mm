#import "platform/apple/app_kit_bridge.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#import "platform/apple/foundation_bridge.h"

namespace quelm::platform::apple {
namespace {

// Menu texts come from fixed strings and from the JSON reader, which accepts UTF-8 only.
NSString* menuText(std::string_view text) {
  NSString* converted = nsString(text);
  return converted != nil ? converted : @"";
}

SEL selector(std::optional<std::string_view> action) {
  return action ? NSSelectorFromString(menuText(*action)) : nullptr;
}

void appendItem(::NSMenu* menu, const platform::NSMenuItem& item) {
  if (item.isSeparatorItem()) {
    [menu addItem:[::NSMenuItem separatorItem]];
    return;
  }
  NSString* title = menuText(item.title());
  const SEL action = selector(item.action());
  NSString* keyEquivalent = menuText(item.keyEquivalent());

  // An item that carries nothing beyond its title, action and key equivalent is made and
  // appended by the menu in one call; that gives the same item as making it and adding it.
  const bool carriesMore = item.tag() != 0 || !item.isEnabled() || item.submenu() != nullptr;
  if (!carriesMore) {
    [menu addItemWithTitle:title action:action keyEquivalent:keyEquivalent];
    return;
  }
  ::NSMenuItem* made = [[::NSMenuItem alloc] initWithTitle:title
                                                    action:action
                                             keyEquivalent:keyEquivalent];
  if (item.tag() != 0) [made setTag:static_cast<NSInteger>(item.tag())];
  if (!item.isEnabled()) [made setEnabled:NO];
  if (item.submenu() != nullptr) [made setSubmenu:appKitMenu(*item.submenu())];
  [menu addItem:made];
}

}  // namespace

::NSMenu* appKitMenu(const platform::NSMenu& menu) {
  ::NSMenu* made = [[::NSMenu alloc] initWithTitle:menuText(menu.title())];
  if (!menu.autoenablesItems()) [made setAutoenablesItems:NO];
  for (const platform::NSMenuItem& item : menu.items()) appendItem(made, item);
  return made;
}

platform::NSMenuItem platformMenuItem(::NSMenuItem* sender) {
  const SEL action = [sender action];
  std::optional<std::string> actionName;
  if (action != nullptr) actionName = stdString(NSStringFromSelector(action));
  platform::NSMenuItem item(stdString([sender title]), std::move(actionName),
                            stdString([sender keyEquivalent]));
  item.setTag(static_cast<std::int64_t>([sender tag]));
  item.setEnabled([sender isEnabled] ? true : false);
  return item;
}

}  // namespace quelm::platform::apple
