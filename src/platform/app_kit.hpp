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

// An action message's name, such as "moveTo:", kept as SEL keeps it: each name is stored
// once for the life of the program, and a selector is a pointer to it, as cheap to copy and
// compare as one. Making one from a name looks the name up (NSSelectorFromString); a
// selector used often is best made once.
class Selector {
 public:
  Selector(std::string_view name);  // NOLINT(google-explicit-constructor)
  Selector(const std::string& name) : Selector(std::string_view(name)) {}  // NOLINT
  Selector(const char* name) : Selector(std::string_view(name)) {}         // NOLINT

  std::string_view name() const { return *name_; }
  friend bool operator==(Selector a, Selector b) { return a.name_ == b.name_; }

 private:
  friend class NSMenuItem;
  friend class NSMenu;
  const std::string* name_;  // never null
};

class NSMenuItem {
  // The key to the constructor of items with titles in a menu's storage.
  struct InMenuStorage {};

 public:
  // initWithTitle:action:keyEquivalent:
  NSMenuItem(SharedString title, std::optional<Selector> action, SharedString keyEquivalent);
  // separatorItem: an item with an empty title and no action that draws as a separator.
  static NSMenuItem separatorItem();
  // An item whose title lies in its menu's title storage, with no key equivalent yet: the
  // one that a menu of many destinations makes for each, built without a call. Only NSMenu
  // can name its first parameter.
  NSMenuItem(InMenuStorage, std::string_view title, const std::string* action)
      : title_(SharedString::constant(title)), action_(action), titleInMenuStorage_(true) {}

  NSMenuItem(const NSMenuItem& other);
  NSMenuItem& operator=(const NSMenuItem& other);
  NSMenuItem(NSMenuItem&&) noexcept = default;
  NSMenuItem& operator=(NSMenuItem&&) noexcept = default;
  ~NSMenuItem();

  std::string_view title() const { return title_.view(); }
  std::optional<std::string_view> action() const {
    return action_ != nullptr ? std::optional<std::string_view>(*action_) : std::nullopt;
  }
  std::string_view keyEquivalent() const {
    return keyEquivalent_ != nullptr ? keyEquivalent_->view() : std::string_view();
  }
  std::int64_t tag() const { return tag_; }
  void setTag(std::int64_t tag) { tag_ = tag; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool isSeparatorItem() const { return separator_; }
  // Null when the item has no submenu.
  const NSMenu* submenu() const { return submenu_.get(); }
  void setSubmenu(NSMenu submenu);

 private:
  friend class NSMenu;

  // Laid out small: a menu may hold one item for each of many thousands of destinations.
  SharedString title_;
  // Null when empty, as nearly every item's is.
  std::unique_ptr<const SharedString> keyEquivalent_;
  const std::string* action_;  // the selector's name; null when the item has no action
  std::int64_t tag_ = 0;
  std::unique_ptr<NSMenu> submenu_;
  bool enabled_ = true;
  bool separator_ = false;
  // The title lies in its menu's title storage and does not own its bytes (see
  // NSMenu::addItemWithJoinedTitle); a copy of the item gets a title of its own.
  bool titleInMenuStorage_ = false;
};

class NSMenu {
 public:
  // initWithTitle:
  explicit NSMenu(SharedString title) : title_(std::move(title)) {}

  // addItemWithTitle:action:keyEquivalent: creates an item and appends it as the last item.
  NSMenuItem& addItemWithTitle(SharedString title, std::optional<Selector> action,
                               SharedString keyEquivalent);
  // addItemWithTitle:action:keyEquivalent: with the title `titleStart` followed by
  // `titleEnd`, written into storage that the menu keeps for such titles. Many items
  // appended this way share a few allocations for their titles, and no count of references
  // is kept for any: the titles live as long as the menu, which never hands out its items
  // but as copies, and a copy gets a title of its own.
  NSMenuItem& addItemWithJoinedTitle(std::string_view titleStart, std::string_view titleEnd,
                                     std::optional<Selector> action, SharedString keyEquivalent) {
    NSMenuItem& item =
        items_.emplace_back(NSMenuItem::InMenuStorage{}, titleStorage_.write(titleStart, titleEnd),
                            action ? action->name_ : nullptr);
    if (!keyEquivalent.empty()) {
      item.keyEquivalent_ = std::make_unique<const SharedString>(std::move(keyEquivalent));
    }
    return item;
  }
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
  // Blocks of bytes that titles are written into, kept until the menu goes. A copy of a
  // menu starts with none, since the copied items own their titles.
  class TitleStorage {
   public:
    TitleStorage() = default;
    TitleStorage(const TitleStorage&) {}
    TitleStorage& operator=(const TitleStorage&) { return *this; }
    TitleStorage(TitleStorage&& other) noexcept;
    TitleStorage& operator=(TitleStorage&& other) noexcept;
    ~TitleStorage() = default;

    // `start` followed by `end`, written into the storage.
    std::string_view write(std::string_view start, std::string_view end);

   private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;  // the first unused byte of the last block
    std::size_t left_ = 0;  // the unused bytes of the last block
    std::size_t nextBlockBytes_ = 512;
  };

  SharedString title_;
  bool autoenablesItems_ = true;
  // Declared before the items, so that it goes after them.
  TitleStorage titleStorage_;
  std::vector<NSMenuItem> items_;
};

// Defined here, where NSMenu is complete, and inline: a menu of many items lets each go
// without a call.
inline NSMenuItem::~NSMenuItem() = default;

}  // namespace quelm::platform
