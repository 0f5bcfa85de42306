#include "platform/json_reader.hpp"

#include <simdjson.h>

namespace quelm::platform {
namespace {

// Parses `bytes` in place when the buffer has the padding the parser reads past the end,
// and through a padded copy otherwise. The parser is made per read, as a new JSON reader is.
simdjson::simdjson_result<simdjson::dom::element> parse(simdjson::dom::parser& parser,
                                                        const std::string& bytes) {
  const bool padded = bytes.capacity() - bytes.size() >= simdjson::SIMDJSON_PADDING;
  return parser.parse(bytes.data(), bytes.size(), !padded);
}

// The member `key`, matched by its exact text; NO_SUCH_FIELD when missing.
simdjson::simdjson_result<simdjson::dom::element> member(const simdjson::dom::object& object,
                                                         std::string_view key) {
  return object.at_key(key);
}

}  // namespace

std::optional<std::string> JSONKeyedContainer::decodeString(std::string_view key) const {
  std::string_view text;
  if (member(object_, key).get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return std::string(text);
}

std::optional<std::optional<std::string>> JSONKeyedContainer::decodeStringIfPresent(
    std::string_view key) const {
  simdjson::dom::element element;
  if (member(object_, key).get(element) != simdjson::SUCCESS || element.is_null()) {
    return std::optional<std::string>();
  }
  std::string_view text;
  if (element.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return std::optional<std::string>(std::string(text));
}

std::optional<double> JSONKeyedContainer::decodeDouble(std::string_view key) const {
  simdjson::dom::element element;
  if (member(object_, key).get(element) != simdjson::SUCCESS) return std::nullopt;
  // Any JSON number, integral or not; get_double converts integers too.
  double value = 0;
  if (element.get_double().get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<std::vector<std::string>> JSONKeyedContainer::decodeStringArray(
    std::string_view key) const {
  simdjson::dom::array array;
  if (member(object_, key).get_array().get(array) != simdjson::SUCCESS) return std::nullopt;
  std::vector<std::string> strings;
  strings.reserve(array.size());
  for (const simdjson::dom::element element : array) {
    std::string_view text;
    if (element.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    strings.emplace_back(text);
  }
  return strings;
}

bool JSONDecoder::decodeObject(const std::string& bytes,
                               const std::function<bool(const JSONKeyedContainer&)>& read) {
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parse(parser, bytes).get_object().get(object) != simdjson::SUCCESS) return false;
  return read(JSONKeyedContainer(object));
}

bool JSONDecoder::decodeArrayOfObjects(const std::string& bytes,
                                       const std::function<bool(const JSONKeyedContainer&)>& read) {
  simdjson::dom::parser parser;
  simdjson::dom::array array;
  if (parse(parser, bytes).get_array().get(array) != simdjson::SUCCESS) return false;
  for (const simdjson::dom::element element : array) {
    simdjson::dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) return false;
    if (!read(JSONKeyedContainer(object))) return false;
  }
  return true;
}

}  // namespace quelm::platform
