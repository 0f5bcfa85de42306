#include "platform/property_list.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quelm::platform {
namespace {

using PlistOwner = std::unique_ptr<void, decltype(&plist_free)>;

// Converts one node of a libplist tree. Answers false for a node type that property lists
// in XML or binary form cannot hold.
bool convert(plist_t node, PropertyListValue* out) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      // Read with its length: a string may hold NUL characters, which the copying accessor
      // of libplist refuses with an assertion.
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
    case PLIST_DATE: {
#if QUELM_PLIST_HAS_UNIX_DATE
      // libplist 2.7 and later give whole seconds since 1970 only.
      constexpr std::int64_t kUnixSecondsAtReferenceDate = 978307200;  // 2001-01-01 UTC
      std::int64_t unixSeconds = 0;
      plist_get_unix_date_val(node, &unixSeconds);
      out->value = PropertyListDate{static_cast<double>(unixSeconds - kUnixSecondsAtReferenceDate)};
#else
      int32_t seconds = 0;
      int32_t microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      out->value = PropertyListDate{seconds + microseconds / 1e6};
#endif
      return true;
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      out->value = PropertyListData{
          std::string(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0)};
      return true;
    }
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

// `bytes` with every NUL character of a text in it made `replacement`, or absent when it
// holds none. libplist reads a text only up to its first NUL in three places: an ASCII
// string object of the binary form, and a dictionary key read back from either form; so
// "T\0O" would become "T". In the binary form the NUL code units of ASCII and UTF-16
// string objects are replaced; in XML, which has no NUL of its own, every NUL byte.
std::optional<std::string> replacingNul(std::string_view bytes, char replacement, bool* walked) {
  *walked = true;
  const auto unwalkable = [walked] {
    *walked = false;
    return std::nullopt;
  };
  constexpr std::string_view kBinaryMagic = "bplist";
  if (!bytes.starts_with(kBinaryMagic)) {
    if (bytes.find('\0') == std::string_view::npos) return std::nullopt;
    std::string replaced(bytes);
    for (char& c : replaced) {
      if (c == '\0') c = replacement;
    }
    return replaced;
  }

  // The trailer: offset width at 6, object count at 8, offset table's place at 24.
  constexpr std::size_t kTrailerSize = 32;
  if (bytes.size() < kBinaryMagic.size() + kTrailerSize) return unwalkable();
  const std::size_t trailer = bytes.size() - kTrailerSize;
  const auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  // The big-endian unsigned integer of `width` bytes at `at`; absent when it does not fit
  // before the trailer (or, for the trailer's own fields, in the bytes).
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
    return unwalkable();
  }

  std::string replaced(bytes);
  bool found = false;
  for (std::uint64_t i = 0; i < *objects; ++i) {
    const std::optional<std::uint64_t> object =
        integerAt(*offsetTable + i * offsetWidth, offsetWidth, trailer);
    if (!object || *object >= trailer) return unwalkable();
    const unsigned kind = byteAt(*object) & 0xF0;
    const std::uint64_t unit = kind == 0x50 ? 1 : kind == 0x60 ? 2 : 0;  // ASCII, UTF-16
    if (unit == 0) continue;
    // The length, in code units, is the marker's low half or, when that is 0xF, the
    // integer object that follows the marker.
    std::uint64_t length = byteAt(*object) & 0x0F;
    std::uint64_t start = *object + 1;
    if (length == 0x0F) {
      if (start >= trailer || (byteAt(start) & 0xF0) != 0x10) return unwalkable();
      const std::uint64_t width = std::uint64_t{1} << (byteAt(start) & 0x0F);
      const std::optional<std::uint64_t> longLength = integerAt(start + 1, width, trailer);
      if (!longLength) return unwalkable();
      length = *longLength;
      start += 1 + width;
    }
    if (start > trailer || length > (trailer - start) / unit) return unwalkable();
    for (std::uint64_t at = start; at < start + length * unit; at += unit) {
      if (replaced[at] == '\0' && replaced[at + unit - 1] == '\0') {
        replaced[at + unit - 1] = replacement;
        found = true;
      }
    }
  }
  if (!found) return std::nullopt;
  return replaced;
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

// Puts the NUL characters back into `value`, read with NUL replaced by one character, by
// comparing it with `twin`, the same bytes read with NUL replaced by another: the
// characters in which the two differ were NUL. False when the two differ in shape.
bool restoreNul(PropertyListValue* value, const PropertyListValue& twin);

bool restoreNulInText(std::string* text, const std::string& twin) {
  if (text->size() != twin.size()) return false;
  for (std::size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] != twin[i]) (*text)[i] = '\0';
  }
  return true;
}

bool restoreNul(PropertyListValue* value, const PropertyListValue& twin) {
  if (value->value.index() != twin.value.index()) return false;
  if (auto* text = std::get_if<std::string>(&value->value)) {
    return restoreNulInText(text, *twin.text());
  }
  if (auto* array = std::get_if<PropertyListArray>(&value->value)) {
    const PropertyListArray& twinArray = *twin.array();
    if (array->size() != twinArray.size()) return false;
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (!restoreNul(&(*array)[i], twinArray[i])) return false;
    }
    return true;
  }
  if (auto* dictionary = std::get_if<PropertyListDictionary>(&value->value)) {
    const PropertyListDictionary& twinDictionary = *twin.dictionary();
    if (dictionary->keys.size() != twinDictionary.keys.size()) return false;
    for (std::size_t i = 0; i < dictionary->keys.size(); ++i) {
      if (!restoreNulInText(&dictionary->keys[i], twinDictionary.keys[i]) ||
          !restoreNul(&dictionary->values[i], twinDictionary.values[i])) {
        return false;
      }
    }
    return true;
  }
  return true;  // no text in it: the two readings took the same bytes
}

}  // namespace

std::optional<PropertyListValue> parsePropertyList(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  // A text that holds a NUL keeps it: the bytes are read twice, with the NUL characters
  // made two different characters, and where the two readings differ stood a NUL.
  //
  // libplist aborts on a dictionary key that holds a NUL, so it is given only bytes whose
  // texts hold none: a binary list whose objects cannot all be walked is refused, and so is
  // one whose replaced bytes walk differently (a text that overlaps the list's structure).
  bool walked = true;
  const std::optional<std::string> withOne = replacingNul(bytes, '\1', &walked);
  if (!walked) return std::nullopt;
  if (!withOne) return parseWithLibplist(bytes);
  // The same bytes with each of those characters made '\2' instead.
  std::string withTwo = *withOne;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (withTwo[i] != bytes[i]) withTwo[i] = '\2';
  }
  for (const std::string_view replaced : {std::string_view(*withOne), std::string_view(withTwo)}) {
    if (replacingNul(replaced, '\1', &walked) || !walked) return std::nullopt;
  }
  std::optional<PropertyListValue> value = parseWithLibplist(*withOne);
  const std::optional<PropertyListValue> twin = parseWithLibplist(withTwo);
  if (!value || !twin || !restoreNul(&*value, *twin)) return std::nullopt;
  return value;
}

}  // namespace quelm::platform
