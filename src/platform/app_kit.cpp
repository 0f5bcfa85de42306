#include "platform/app_kit.hpp"

#include <utility>

namespace quelm::platform {

NSMenuItem NSMenuItem::separatorItem() {
  NSMenuItem item("", std::nullopt, "");
  item.separator_ = true;
  return item;
}

NSMenuItem::NSMenuItem(const NSMenuItem& other)
    : title_(other.title_),
      action_(other.action_),
      keyEquivalent_(other.keyEquivalent_),
      tag_(other.tag_),
      enabled_(other.enabled_),
      separator_(other.separator_),
      submenu_(other.submenu_ ? std::make_unique<NSMenu>(*other.submenu_) : nullptr) {}

NSMenuItem& NSMenuItem::operator=(const NSMenuItem& other) {
  if (this != &other) *this = NSMenuItem(other);
  return *this;
}

void NSMenuItem::setSubmenu(NSMenu submenu) {
  submenu_ = std::make_unique<NSMenu>(std::move(submenu));
}

}  // namespace quelm::platform
