// Property-list values, as the bundle's Info dictionary and entitlements hold them, read by
// the Linux stand-in itself (on macOS the bundle's dictionaries come from NSBundle).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelm::platform {

struct PropertyListValue;

using PropertyListArray = std::vector<PropertyListValue>;
// Keys in file order, each with the value at the same index; lookups take the first of
// equal keys.
struct PropertyListDictionary {
  std::vector<std::string> keys;
  std::vector<PropertyListValue> values;
  friend bool operator==(const PropertyListDictionary&, const PropertyListDictionary&) = default;
};

// One value of a property list. Each value keeps its type, so that a caller can tell a
// text from a number or a boolean; a date or data, which no lookup reads, is std::monostate.
struct PropertyListValue {
  std::variant<std::monostate, std::string, bool, std::int64_t, double, PropertyListArray,
               PropertyListDictionary>
      value;

  // The text, or null when the value is not text.
  const std::string* text() const { return std::get_if<std::string>(&value); }
  const PropertyListArray* array() const { return std::get_if<PropertyListArray>(&value); }
  const PropertyListDictionary* dictionary() const {
    return std::get_if<PropertyListDictionary>(&value);
  }
  // The member `key` of a dictionary, or null when this is no dictionary or has no such key.
  const PropertyListValue* member(std::string_view key) const;

  friend bool operator==(const PropertyListValue&, const PropertyListValue&) = default;
};

// Reads a property list in XML or binary form. Absent when the bytes are neither.
std::optional<PropertyListValue> parsePropertyList(std::string_view bytes);

}  // namespace quelm::platform
