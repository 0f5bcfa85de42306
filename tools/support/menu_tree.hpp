// The menu tree that the extension answers to menuForMenuKind, read back from its JSON form
// (MENU in the extension host protocol) and drawn for a person.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quelm::tools {

// The JSON is not a MENU; the message names the faulty member, e.g.
// `menu.items[0].submenu.items[2].tag: not a signed 64-bit integer`.
class MenuFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Menu;

struct MenuItem {
  std::string title;
  std::optional<std::string> action;  // a selector such as "moveTo:"
  std::string keyEquivalent;
  std::int64_t tag = 0;
  bool enabled = true;
  bool separatorItem = false;
  std::shared_ptr<const Menu> submenu;  // null when the item has none

  // Compares submenus by content.
  friend bool operator==(const MenuItem& a, const MenuItem& b);
};

struct Menu {
  std::string title;
  bool autoenablesItems = true;
  std::vector<MenuItem> items;

  friend bool operator==(const Menu&, const Menu&) = default;
};

// Reads the result of menuForMenuKind: a MENU, or null for no menu (absent). Every member
// that the protocol lists for a menu and its items must be present with its type; other
// members are ignored. Throws MenuFormatError.
std::optional<Menu> parseMenuResult(std::string_view json);

// The submenu of the first item of `menu` titled `title`, or null.
const Menu* findSubmenu(const Menu& menu, std::string_view title);

// Draws the tree, one line per item, each line ended by "\n". A submenu's items follow its
// item, indented by two more blanks; the top-level menu's own title is not drawn. A
// separator is a rule of "─". Behind the title, lined up in one column:
// "[selector tag N]" for an item with an action, `key "k"` for a key equivalent,
// "(disabled)" for a disabled item, and "(no action)" for an enabled item with neither an
// action nor a submenu. An empty submenu draws as "(empty)". Titles are escaped as
// platform::quotedForTerminal escapes them, without its quotes, so that every item stays on
// its one line and shows what it holds.
std::string renderMenu(const Menu& menu);
// As above; no menu draws as "(no menu)".
std::string renderMenu(const std::optional<Menu>& menu);

// Writes renderMenu(menu), so that test failures show the tree.
std::ostream& operator<<(std::ostream& out, const Menu& menu);

}  // namespace quelm::tools
