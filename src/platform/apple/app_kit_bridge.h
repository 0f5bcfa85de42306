// Turns the platform interface's menu values into AppKit's NSMenu and NSMenuItem, and an
// action's AppKit sender into the platform interface's value.
#pragma once

#import <AppKit/AppKit.h>

#include "platform/app_kit.hpp"

namespace quelm::platform::apple {

// A new AppKit menu with the title, items and item attributes of `menu`, submenus included.
// Only what `menu` holds is set; every other attribute keeps AppKit's default for a new menu
// or item. No item gets a target: AppKit delivers each action along the responder chain, and
// the Finder to the extension object.
::NSMenu* appKitMenu(const platform::NSMenu& menu);

// The sender of an action as the platform interface describes it: its title, action, key
// equivalent, tag and enabled state.
platform::NSMenuItem platformMenuItem(::NSMenuItem* sender);

}  // namespace quelm::platform::apple
