#include "platform/linux/property_list.hpp"

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelm::platform {
namespace {

using PlistOwner = std::unique_ptr<void, decltype(&plist_free)>;

// Converts one node of a libplist tree. Answers false for a node type that property lists
// in XML or binary form cannot hold.
bool convert(plist_t node, PropertyListValue* out) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      out->value = std::string(text != nullptr ? text : "", text != nullptr ? length : 0);
      return true;
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      out->value = value != 0;
      return true;
    }
    case PLIST_UINT: {
      // libplist keeps every integer in 64 bits; negative ones in two's complement.
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      out->value = static_cast<std::int64_t>(value);
      return true;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      out->value = value;
      return true;
    }
    case PLIST_DATE:
    case PLIST_DATA:
      out->value = std::monostate{};
      return true;
    case PLIST_ARRAY: {
      PropertyListArray array;
      const uint32_t count = plist_array_get_size(node);
      array.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        if (!convert(plist_array_get_item(node, i), &array.emplace_back())) return false;
      }
      out->value = std::move(array);
      return true;
    }
    case PLIST_DICT: {
      PropertyListDictionary dictionary;
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      std::unique_ptr<void, decltype(&free)> iteratorOwner(iterator, &free);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        if (item == nullptr) {
          free(key);
          break;
        }
        dictionary.keys.emplace_back(key != nullptr ? key : "");
        free(key);
        if (!convert(item, &dictionary.values.emplace_back())) return false;
      }
      out->value = std::move(dictionary);
      return true;
    }
    default:
      return false;
  }
}

// Whether every object of the binary property list `bytes` can be walked and no text among
// them holds a NUL code unit. libplist cuts an ASCII text at its first NUL, so "T\0O" would
// read as "T", and it aborts on a dictionary key that holds one; such a list is refused
// before libplist reads it, and so is one whose objects cannot all be walked.
bool binaryTextsHoldNoNul(std::string_view bytes) {
  // The trailer: offset width at 6, object count at 8, offset table's place at 24.
  constexpr std::size_t kTrailerSize = 32;
  if (bytes.size() < 8 + kTrailerSize) return false;
  const std::size_t trailer = bytes.size() - kTrailerSize;
  const auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  // The big-endian unsigned integer of `width` bytes at `at`; absent when it does not fit
  // before `end`.
  const auto integerAt = [&](std::uint64_t at, std::uint64_t width,
                             std::size_t end) -> std::optional<std::uint64_t> {
    if (width == 0 || width > 8 || at > end || end - at < width) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < width; ++i) value = value << 8 | byteAt(at + i);
    return value;
  };
  const std::size_t offsetWidth = byteAt(trailer + 6);
  const std::optional<std::uint64_t> objects = integerAt(trailer + 8, 8, bytes.size());
  const std::optional<std::uint64_t> offsetTable = integerAt(trailer + 24, 8, bytes.size());
  if (offsetWidth == 0 || !objects || !offsetTable || *offsetTable > trailer ||
      *objects > (trailer - *offsetTable) / offsetWidth) {
    return false;
  }
  for (std::uint64_t i = 0; i < *objects; ++i) {
    const std::optional<std::uint64_t> object =
        integerAt(*offsetTable + i * offsetWidth, offsetWidth, trailer);
    if (!object || *object >= trailer) return false;
    const unsigned kind = byteAt(*object) & 0xF0;
    const std::uint64_t unit = kind == 0x50 ? 1 : kind == 0x60 ? 2 : 0;  // ASCII, UTF-16
    if (unit == 0) continue;
    // The length, in code units, is the marker's low half or, when that is 0xF, the
    // integer object that follows the marker.
    std::uint64_t length = byteAt(*object) & 0x0F;
    std::uint64_t start = *object + 1;
    if (length == 0x0F) {
      if (start >= trailer || (byteAt(start) & 0xF0) != 0x10) return false;
      const std::uint64_t width = std::uint64_t{1} << (byteAt(start) & 0x0F);
      const std::optional<std::uint64_t> longLength = integerAt(start + 1, width, trailer);
      if (!longLength) return false;
      length = *longLength;
      start += 1 + width;
    }
    if (start > trailer || length > (trailer - start) / unit) return false;
    for (std::uint64_t at = start; at < start + length * unit; at += unit) {
      if (bytes[at] == '\0' && bytes[at + unit - 1] == '\0') return false;
    }
  }
  return true;
}

std::optional<PropertyListValue> parseWithLibplist(std::string_view bytes) {
  plist_t root = nullptr;
#if QUELM_PLIST_FROM_MEMORY_HAS_FORMAT
  // libplist 2.3 and later also tell the form they read; it is not needed here.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root, nullptr);
#else
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
#endif
  if (root == nullptr) return std::nullopt;
  PlistOwner owner(root, &plist_free);
  PropertyListValue value;
  if (!convert(root, &value)) return std::nullopt;
  return value;
}

}  // namespace

const PropertyListValue* PropertyListValue::member(std::string_view key) const {
  const auto* entries = dictionary();
  if (entries == nullptr) return nullptr;
  for (std::size_t i = 0; i < entries->keys.size(); ++i) {
    if (entries->keys[i] == key) return &entries->values[i];
  }
  return nullptr;
}

std::optional<PropertyListValue> parsePropertyList(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  // A text that holds a NUL makes the list unreadable: XML has no NUL at all, and the
  // identifiers read from these lists never hold one.
  const bool readable = bytes.starts_with("bplist") ? binaryTextsHoldNoNul(bytes)
                                                    : bytes.find('\0') == std::string_view::npos;
  if (!readable) return std::nullopt;
  return parseWithLibplist(bytes);
}

}  // namespace quelm::platform
