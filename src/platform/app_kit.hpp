// Menus as AppKit's NSMenu and NSMenuItem describe them, held as a plain value tree. An
// attribute nobody sets keeps AppKit's default for a new item or menu.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shared_string.hpp"

namespace quelm::platform {

class NSMenu;

// An action message's name, such as "moveTo:". A name the program spells out is best made
// with SharedString::constant, which allocates nothing.
using Selector = SharedString;

class NSMenuItem {
 public:
  // initWithTitle:action:keyEquivalent:
  NSMenuItem(SharedString title, std::optional<Selector> action, SharedString keyEquivalent);
  // separatorItem: an item with an empty title and no action that draws as a separator.
  static NSMenuItem separatorItem();

  NSMenuItem(const NSMenuItem& other);
  NSMenuItem& operator=(const NSMenuItem& other);
  NSMenuItem(NSMenuItem&&) noexcept = default;
  NSMenuItem& operator=(NSMenuItem&&) noexcept = default;
  ~NSMenuItem();

  std::string_view title() const { return title_.view(); }
  std::optional<std::string_view> action() const {
    return action_ ? std::optional<std::string_view>(action_->view()) : std::nullopt;
  }
  std::string_view keyEquivalent() const { return keyEquivalent_.view(); }
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool isSeparatorItem() const { return separator_; }
  // Null when the item has no submenu.
  const NSMenu* submenu() const { return submenu_.get(); }
  void setSubmenu(NSMenu submenu);

 private:
  SharedString title_;
  std::optional<Selector> action_;
  SharedString keyEquivalent_;
  std::int64_t tag_ = 0;
  bool enabled_ = true;
  bool separator_ = false;
  std::unique_ptr<NSMenu> submenu_;
};

class NSMenu {
 public:
  // initWithTitle:
  explicit NSMenu(SharedString title) : title_(std::move(title)) {}

  // addItemWithTitle:action:keyEquivalent: creates an item and appends it as the last item.
  NSMenuItem& addItemWithTitle(SharedString title, std::optional<Selector> action,
                               SharedString keyEquivalent);
  // addItem: appends `item` as the last item.
  void addItem(const NSMenuItem& item) { items_.push_back(item); }
  void addItem(NSMenuItem&& item) { items_.push_back(std::move(item)); }
  // Makes room for `count` items in all, so that appending up to that many moves none of
  // those already there. Changes nothing that the menu shows.
  void reserveItems(std::size_t count) { items_.reserve(count); }

  std::string_view title() const { return title_.view(); }
  bool autoenablesItems() const { return autoenablesItems_; }
  const std::vector<NSMenuItem>& items() const { return items_; }

 private:
  SharedString title_;
  bool autoenablesItems_ = true;
  std::vector<NSMenuItem> items_;
};

}  // namespace quelm::platform
