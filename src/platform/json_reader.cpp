#include "platform/json_reader.hpp"

#include <simdjson.h>

#include <string>

namespace quelm::platform {
namespace {

// Documents up to this size leave the parser's buffers to the next read on the thread.
constexpr size_t kKeptParserCapacity = size_t{16} << 20;

// One parser per thread, kept between reads: a new one allocates buffers several times the
// document's size, in fresh pages. A menu of 100,000 destinations takes 15 ms of CPU with
// it, 19 ms without; at 1,000 it makes no difference that shows. The parser keeps no content
// from one read to the next: each read parses its bytes afresh.
thread_local simdjson::dom::parser threadParser;

// The thread's parser for the length of one read; buffers made for a very large document go
// back at its end.
class KeptParser {
 public:
  KeptParser() = default;
  ~KeptParser() {
    if (threadParser.capacity() > kKeptParserCapacity) threadParser = simdjson::dom::parser();
  }
  KeptParser(const KeptParser&) = delete;
  KeptParser& operator=(const KeptParser&) = delete;

  simdjson::dom::parser& get() { return threadParser; }
};

// The member `key`, matched by its exact text; NO_SUCH_FIELD when missing.
simdjson::simdjson_result<simdjson::dom::element> member(const simdjson::dom::object& object,
                                                         std::string_view key) {
  return object.at_key(key);
}

// Why `bytes` are no JSON text, which the parser found with `error`.
std::string whyNotJSON(const Data& bytes, simdjson::error_code error) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return "it starts with a byte-order mark";
  if (error == simdjson::EMPTY) return "it is empty";
  return std::string("it is no JSON: ") + simdjson::error_message(error);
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

bool JSONDecoder::decodeObject(const Data& bytes,
                               const std::function<bool(const JSONKeyedContainer&)>& read) {
  KeptParser parser;
  simdjson::dom::object object;
  if (parser.get().parse(bytes).get_object().get(object) != simdjson::SUCCESS) return false;
  return read(JSONKeyedContainer(object));
}

bool JSONDecoder::decodeArrayOfStringPairs(
    const Data& bytes, std::string_view firstKey, std::string_view secondKey,
    const std::function<void(std::size_t count)>& begin,
    const std::function<void(std::string_view first, std::string_view second)>& read,
    std::string* failure) {
  const auto fail = [failure](const std::function<std::string()>& why) {
    if (failure != nullptr) *failure = why();
    return false;
  };
  KeptParser parser;
  simdjson::dom::element root;
  if (const auto error = parser.get().parse(bytes).get(root)) {
    return fail([&bytes, error] { return whyNotJSON(bytes, error); });
  }
  simdjson::dom::array array;
  if (root.get_array().get(array) != simdjson::SUCCESS) {
    return fail([] { return "the top level is not an array"; });
  }
  begin(array.size());
  std::size_t index = 0;
  for (const simdjson::dom::element element : array) {
    simdjson::dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) {
      return fail([index] { return "element " + std::to_string(index) + " is not an object"; });
    }
    std::string_view texts[2];
    const std::string_view keys[2] = {firstKey, secondKey};
    for (std::size_t i = 0; i < 2; ++i) {
      if (member(object, keys[i]).get_string().get(texts[i]) != simdjson::SUCCESS) {
        return fail([index, key = keys[i]] {
          return "element " + std::to_string(index) + ": \"" + std::string(key) +
                 "\" is missing or not a string";
        });
      }
    }
    read(texts[0], texts[1]);
    ++index;
  }
  return true;
}

}  // namespace quelm::platform
