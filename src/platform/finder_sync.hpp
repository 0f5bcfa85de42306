// The FinderSync framework: the extension object's base class and its controller.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "platform/app_kit.hpp"
#include "platform/url.hpp"

namespace quelm::platform {

// The kind of menu the Finder asks for.
using FIMenuKind = std::uint64_t;
// The contextual menu of the selected items.
inline constexpr FIMenuKind FIMenuKindContextualMenuForItems = 0;

// Base class of a Finder Sync extension's principal class.
class FIFinderSync {
 public:
  FIFinderSync() = default;
  virtual ~FIFinderSync() = default;
  FIFinderSync(const FIFinderSync&) = delete;
  FIFinderSync& operator=(const FIFinderSync&) = delete;

  // menuForMenuKind: the menu to show, or absent for none. The base class offers none.
  virtual std::optional<NSMenu> menuForMenuKind(FIMenuKind menuKind);

  // Delivers the action of a chosen menu item, as the runtime sends a message: runs the
  // method named by `selector` with `sender` and answers true, or answers false when the
  // class has no such method. The base class answers no action.
  virtual bool performAction(std::string_view selector, const NSMenuItem& sender);
};

// The extension's link to the Finder.
class FIFinderSyncController {
 public:
  // defaultController: the controller of this extension.
  static FIFinderSyncController& defaultController();

  // setDirectoryURLs: makes `urls` the monitored set, in place of any earlier one.
  void setDirectoryURLs(std::set<URL> urls);
  std::set<URL> directoryURLs() const;

  // selectedItemURLs: the URLs of the items selected in the Finder, in the Finder's order,
  // or absent.
  std::optional<std::vector<URL>> selectedItemURLs() const;

 private:
  FIFinderSyncController() = default;
};

}  // namespace quelm::platform
