#include "platform/property_list.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <string>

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
      int32_t seconds = 0;
      int32_t microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      out->value = PropertyListDate{seconds + microseconds / 1e6};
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

}  // namespace

const PropertyListValue* PropertyListValue::member(std::string_view key) const {
  const auto* entries = dictionary();
  if (entries == nullptr) return nullptr;
  for (size_t i = 0; i < entries->keys.size(); ++i) {
    if (entries->keys[i] == key) return &entries->values[i];
  }
  return nullptr;
}

std::optional<PropertyListValue> parsePropertyList(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  PlistOwner owner(root, &plist_free);
  PropertyListValue value;
  if (!convert(root, &value)) return std::nullopt;
  return value;
}

}  // namespace quelm::platform
