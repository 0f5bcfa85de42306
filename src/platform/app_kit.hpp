// Menus as AppKit's NSMenu and NSMenuItem describe them, held as a plain value tree: every
// item and menu owns what it holds, and a copy is a copy of all of it. An attribute nobody
// sets keeps AppKit's default for a new item or menu.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelm::platform {

class NSMenu;

class NSMenuItem {
 public:
  // initWithTitle:action:keyEquivalent:, the action given by its selector's name, such as
  // "moveTo:".
  NSMenuItem(std::string title, std::optional<std::string> action, std::string keyEquivalent)
      : title_(std::move(title)),
        action_(std::move(action)),
        keyEquivalent_(std::move(keyEquivalent)) {}
  // separatorItem: an item with an empty title and no action that draws as a separator.
  static NSMenuItem separatorItem();

  NSMenuItem(const NSMenuItem& other);
  NSMenuItem& operator=(const NSMenuItem& other);
  NSMenuItem(NSMenuItem&&) noexcept;
  NSMenuItem& operator=(NSMenuItem&&) noexcept;
  ~NSMenuItem();

  const std::string& title() const { return title_; }
  const std::optional<std::string>& action() const { return action_; }
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool isSeparatorItem() const { return separator_; }
  // Null when the item has no submenu.
  const NSMenu* submenu() const { return submenu_.get(); }
  void setSubmenu(NSMenu submenu);

 private:
  std::string title_;
  std::optional<std::string> action_;
  std::string keyEquivalent_;
  std::int64_t tag_ = 0;
  bool enabled_ = true;
  bool separator_ = false;
  std::unique_ptr<NSMenu> submenu_;
};

class NSMenu {
 public:
  // initWithTitle:
  explicit NSMenu(std::string title) : title_(std::move(title)) {}

  // addItemWithTitle:action:keyEquivalent: creates an item and appends it as the last item.
  NSMenuItem& addItemWithTitle(std::string title, std::optional<std::string> action,
                               std::string keyEquivalent) {
    return items_.emplace_back(std::move(title), std::move(action), std::move(keyEquivalent));
  }
  // addItem: appends `item` as the last item.
  void addItem(NSMenuItem item) { items_.push_back(std::move(item)); }
  // Makes room for `count` items in all, so that appending up to that many moves none of
  // those already there. Changes nothing that the menu shows.
  void reserveItems(std::size_t count) { items_.reserve(count); }

  const std::string& title() const { return title_; }
  bool autoenablesItems() const { return autoenablesItems_; }
  const std::vector<NSMenuItem>& items() const { return items_; }

 private:
  std::string title_;
  bool autoenablesItems_ = true;
  std::vector<NSMenuItem> items_;
};

// Defined where NSMenu is complete.
inline NSMenuItem::NSMenuItem(NSMenuItem&&) noexcept = default;
inline NSMenuItem& NSMenuItem::operator=(NSMenuItem&&) noexcept = default;
inline NSMenuItem::~NSMenuItem() = default;

}  // namespace quelm::platform
