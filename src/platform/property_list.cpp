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
    case PLIST_STRING:
    case PLIST_KEY: {
      char* text = nullptr;
      if (plist_get_node_type(node) == PLIST_STRING) {
        plist_get_string_val(node, &text);
      } else {
        plist_get_key_val(node, &text);
      }
      out->value = std::string(text != nullptr ? text : "");
      free(text);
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
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      out->value = PropertyListData{std::string(bytes != nullptr ? bytes : "", length)};
      free(bytes);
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
        auto& entry =
            dictionary.emplace_back(std::string(key != nullptr ? key : ""), PropertyListValue{});
        free(key);
        if (!convert(item, &entry.second)) return false;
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
  for (const auto& [name, entry] : *entries) {
    if (name == key) return &entry;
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
