#include "platform/app_kit.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace quelm::platform {
namespace {

// Hashes std::string and std::string_view alike, so that a name is looked up without
// being copied.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace

Selector::Selector(std::string_view name) {
  // Names are kept for the life of the program, as the runtime keeps selectors; the set is
  // never destroyed, so that a selector stays valid during exit too.
  static std::mutex* const lock = new std::mutex;
  static auto* const names = new std::unordered_set<std::string, TextHash, std::equal_to<>>;
  std::lock_guard<std::mutex> hold(*lock);
  auto found = names->find(name);
  if (found == names->end()) found = names->emplace(name).first;
  name_ = &*found;
}

NSMenuItem::NSMenuItem(SharedString title, std::optional<Selector> action,
                       SharedString keyEquivalent)
    : title_(std::move(title)),
      keyEquivalent_(keyEquivalent.empty()
                         ? nullptr
                         : std::make_unique<const SharedString>(std::move(keyEquivalent))),
      action_(action ? action->name_ : nullptr) {}

NSMenuItem NSMenuItem::separatorItem() {
  NSMenuItem item("", std::nullopt, "");
  item.separator_ = true;
  return item;
}

NSMenuItem::NSMenuItem(const NSMenuItem& other)
    : title_(other.titleInMenuStorage_ ? SharedString(other.title_.view()) : other.title_),
      keyEquivalent_(other.keyEquivalent_
                         ? std::make_unique<const SharedString>(*other.keyEquivalent_)
                         : nullptr),
      action_(other.action_),
      tag_(other.tag_),
      submenu_(other.submenu_ ? std::make_unique<NSMenu>(*other.submenu_) : nullptr),
      enabled_(other.enabled_),
      separator_(other.separator_) {}

NSMenuItem& NSMenuItem::operator=(const NSMenuItem& other) {
  if (this != &other) *this = NSMenuItem(other);
  return *this;
}

void NSMenuItem::setSubmenu(NSMenu submenu) {
  submenu_ = std::make_unique<NSMenu>(std::move(submenu));
}

NSMenu::TitleStorage::TitleStorage(TitleStorage&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      next_(std::exchange(other.next_, nullptr)),
      left_(std::exchange(other.left_, 0)),
      nextBlockBytes_(other.nextBlockBytes_) {}

NSMenu::TitleStorage& NSMenu::TitleStorage::operator=(TitleStorage&& other) noexcept {
  if (this != &other) {
    blocks_ = std::move(other.blocks_);
    next_ = std::exchange(other.next_, nullptr);
    left_ = std::exchange(other.left_, 0);
    nextBlockBytes_ = other.nextBlockBytes_;
  }
  return *this;
}

std::string_view NSMenu::TitleStorage::write(std::string_view start, std::string_view end) {
  // Blocks grow up to this size, so that a few titles take little room and many take few
  // allocations.
  constexpr std::size_t kLargestBlock = std::size_t{64} << 10;
  const std::size_t size = start.size() + end.size();
  if (size == 0) return {};
  if (size > left_) {
    const std::size_t room = std::max(size, nextBlockBytes_);
    // Left uninitialised: each byte is written before a title shows it.
    next_ = blocks_.emplace_back(new char[room]).get();
    left_ = room;
    nextBlockBytes_ = std::min(nextBlockBytes_ * 2, kLargestBlock);
  }
  char* title = next_;
  if (!start.empty()) std::memcpy(title, start.data(), start.size());
  if (!end.empty()) std::memcpy(title + start.size(), end.data(), end.size());
  next_ += size;
  left_ -= size;
  return {title, size};
}

NSMenuItem& NSMenu::addItemWithTitle(SharedString title, std::optional<Selector> action,
                                     SharedString keyEquivalent) {
  return items_.emplace_back(std::move(title), std::move(action), std::move(keyEquivalent));
}

}  // namespace quelm::platform
