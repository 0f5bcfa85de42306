#include "support/menu_tree.hpp"

#include <simdjson.h>
#include <utf8proc.h>

#include <algorithm>

#include "platform/text.hpp"

namespace quelm::tools {

namespace {

using simdjson::SUCCESS;
using simdjson::dom::element;
using simdjson::dom::object;

[[noreturn]] void fail(const std::string& where, std::string_view what) {
  throw MenuFormatError(where + ": " + std::string(what));
}

element member(const object& from, const std::string& where, std::string_view key) {
  element value;
  if (from[key].get(value) != SUCCESS) fail(where, "missing member \"" + std::string(key) + "\"");
  return value;
}

std::string readString(const object& from, const std::string& where, std::string_view key) {
  std::string_view text;
  if (member(from, where, key).get_string().get(text) != SUCCESS) {
    fail(where + "." + std::string(key), "not a string");
  }
  return std::string(text);
}

bool readBool(const object& from, const std::string& where, std::string_view key) {
  bool value = false;
  if (member(from, where, key).get_bool().get(value) != SUCCESS) {
    fail(where + "." + std::string(key), "not a boolean");
  }
  return value;
}

Menu readMenu(const element& value, const std::string& where);

MenuItem readItem(const element& value, const std::string& where) {
  object from;
  if (value.get_object().get(from) != SUCCESS) fail(where, "not an object");
  MenuItem item;
  item.title = readString(from, where, "title");
  element action = member(from, where, "action");
  if (!action.is_null()) {
    std::string_view text;
    if (action.get_string().get(text) != SUCCESS) fail(where + ".action", "not a string or null");
    item.action = std::string(text);
  }
  item.keyEquivalent = readString(from, where, "keyEquivalent");
  if (member(from, where, "tag").get_int64().get(item.tag) != SUCCESS) {
    fail(where + ".tag", "not a signed 64-bit integer");
  }
  item.enabled = readBool(from, where, "enabled");
  item.separatorItem = readBool(from, where, "separatorItem");
  element submenu = member(from, where, "submenu");
  if (!submenu.is_null()) {
    item.submenu = std::make_shared<const Menu>(readMenu(submenu, where + ".submenu"));
  }
  return item;
}

Menu readMenu(const element& value, const std::string& where) {
  object from;
  if (value.get_object().get(from) != SUCCESS) fail(where, "not an object");
  Menu menu;
  menu.title = readString(from, where, "title");
  menu.autoenablesItems = readBool(from, where, "autoenablesItems");
  simdjson::dom::array items;
  if (member(from, where, "items").get_array().get(items) != SUCCESS) {
    fail(where + ".items", "not an array");
  }
  std::size_t index = 0;
  for (element item : items) {
    menu.items.push_back(readItem(item, where + ".items[" + std::to_string(index) + "]"));
    ++index;
  }
  return menu;
}

element parseJson(simdjson::dom::parser& parser, const simdjson::padded_string& padded) {
  element root;
  if (parser.parse(padded).get(root) != SUCCESS) throw MenuFormatError("not JSON");
  return root;
}

// The columns that a terminal gives `text`, which holds no control characters.
std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t codepoint = 0;
    utf8proc_ssize_t used = utf8proc_iterate(bytes, left, &codepoint);
    if (used <= 0) {
      used = 1;
      codepoint = 0xFFFD;
    }
    int charWidth = utf8proc_charwidth(codepoint);
    width += charWidth > 0 ? static_cast<std::size_t>(charWidth) : 0;
    bytes += used;
    left -= used;
  }
  return width;
}

}  // namespace

namespace {

constexpr std::size_t kIndent = 2;
constexpr std::size_t kMinimumColumn = 34;  // where the notes behind the titles start
constexpr std::size_t kSeparatorWidth = 16;

// A title as quotedForTerminal writes it, without the quotes: in the tree each title stands
// alone on its line, and its escapes read as they do in every other message.
std::string unquotedForTerminal(std::string_view title) {
  const std::string quoted = platform::quotedForTerminal(title);
  return quoted.substr(1, quoted.size() - 2);
}

struct Line {
  std::size_t depth;
  std::string text;   // title, rule or placeholder
  std::string notes;  // empty when nothing stands behind the title
};

std::string notesFor(const MenuItem& item) {
  std::vector<std::string> notes;
  if (item.action) notes.push_back("[" + *item.action + " tag " + std::to_string(item.tag) + "]");
  if (!item.keyEquivalent.empty()) {
    notes.push_back("key " + platform::quotedForTerminal(item.keyEquivalent));
  }
  if (!item.enabled) {
    notes.push_back("(disabled)");
  } else if (!item.action && !item.submenu) {
    notes.push_back("(no action)");
  }
  std::string joined;
  for (const std::string& note : notes) {
    if (!joined.empty()) joined += " ";
    joined += note;
  }
  return joined;
}

void collect(const Menu& menu, std::size_t depth, std::vector<Line>& lines) {
  for (const MenuItem& item : menu.items) {
    if (item.separatorItem) {
      std::string rule;
      for (std::size_t i = 0; i < kSeparatorWidth; ++i) rule += "\u2500";
      lines.push_back({depth, rule, ""});
      continue;
    }
    lines.push_back({depth, unquotedForTerminal(item.title), notesFor(item)});
    if (item.submenu) {
      if (item.submenu->items.empty()) {
        lines.push_back({depth + 1, "(empty)", ""});
      } else {
        collect(*item.submenu, depth + 1, lines);
      }
    }
  }
}

}  // namespace

bool operator==(const MenuItem& a, const MenuItem& b) {
  if (a.title != b.title || a.action != b.action || a.keyEquivalent != b.keyEquivalent ||
      a.tag != b.tag || a.enabled != b.enabled || a.separatorItem != b.separatorItem) {
    return false;
  }
  if (!a.submenu || !b.submenu) return !a.submenu && !b.submenu;
  return *a.submenu == *b.submenu;
}

std::optional<Menu> parseMenuResult(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  element root = parseJson(parser, padded);
  if (root.is_null()) return std::nullopt;
  return readMenu(root, "menu");
}

const Menu* findSubmenu(const Menu& menu, std::string_view title) {
  for (const MenuItem& item : menu.items) {
    if (item.title == title && !item.separatorItem) return item.submenu.get();
  }
  return nullptr;
}

std::string renderMenu(const Menu& menu) {
  if (menu.items.empty()) return "(empty menu)\n";
  std::vector<Line> lines;
  collect(menu, 0, lines);
  std::size_t column = kMinimumColumn;
  for (const Line& line : lines) {
    if (!line.notes.empty()) {
      column = std::max(column, line.depth * kIndent + displayWidth(line.text) + 2);
    }
  }
  std::string out;
  for (const Line& line : lines) {
    std::string text(line.depth * kIndent, ' ');
    text += line.text;
    if (!line.notes.empty()) {
      std::size_t width = line.depth * kIndent + displayWidth(line.text);
      text.append(column - width, ' ');
      text += line.notes;
    }
    out += text;
    out += "\n";
  }
  return out;
}

std::string renderMenu(const std::optional<Menu>& menu) {
  return menu ? renderMenu(*menu) : std::string("(no menu)\n");
}

std::ostream& operator<<(std::ostream& out, const Menu& menu) {
  return out << "\n" << renderMenu(menu);
}

}  // namespace quelm::tools
