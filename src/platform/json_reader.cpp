#include "platform/json_reader.hpp"

#include <simdjson.h>

#include <string>

namespace quelm::platform {
namespace {

// Documents up to this size leave the parser's buffers to the next read on the thread.
constexpr size_t kKeptParserCapacity = size_t{16} << 20;

// One parser per thread, kept between reads. A new parser allocates buffers several times
// the document's size, and the kernel hands out and clears fresh pages for them on every
// read (for a list of 100,000 destinations that is most of the menu's time). The parser
// keeps no content from one read to the next: each read parses its bytes afresh.
thread_local simdjson::dom::parser threadParser;
thread_local bool threadParserInUse = false;

// The parser for one read: the thread's kept one, or a new one for a read made from inside
// another read's callback.
class ParserForRead {
 public:
  ParserForRead() : kept_(!threadParserInUse) {
    if (kept_) {
      threadParserInUse = true;
    } else {
      own_.emplace();
    }
  }
  ~ParserForRead() {
    if (!kept_) return;
    // Buffers made for a very large document go back at once.
    if (threadParser.capacity() > kKeptParserCapacity) threadParser = simdjson::dom::parser();
    threadParserInUse = false;
  }
  ParserForRead(const ParserForRead&) = delete;
  ParserForRead& operator=(const ParserForRead&) = delete;

  simdjson::dom::parser& get() { return kept_ ? threadParser : *own_; }

 private:
  bool kept_;
  std::optional<simdjson::dom::parser> own_;
};

// The room past the end that the parser reads: simdjson's own std::string overload parses in
// place when the capacity leaves it, and copies otherwise.
static_assert(kDataPadding >= simdjson::SIMDJSON_PADDING);

// The member `key`, matched by its exact text; NO_SUCH_FIELD when missing.
simdjson::simdjson_result<simdjson::dom::element> member(const simdjson::dom::object& object,
                                                         std::string_view key) {
  return object.at_key(key);
}

// Walks every value below `value`, so that the on-demand parser, which checks only what it
// is asked for, meets each fault.
simdjson::error_code walk(simdjson::ondemand::value value) {
  simdjson::ondemand::json_type type;
  if (const auto error = value.type().get(type)) return error;
  switch (type) {
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array array;
      if (const auto error = value.get_array().get(array)) return error;
      for (auto element : array) {
        simdjson::ondemand::value inner;
        if (const auto error = element.get(inner)) return error;
        if (const auto error = walk(inner)) return error;
      }
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::object: {
      simdjson::ondemand::object object;
      if (const auto error = value.get_object().get(object)) return error;
      for (auto field : object) {
        std::string_view key;
        if (const auto error = field.unescaped_key().get(key)) return error;
        if (const auto error = walk(field.value())) return error;
      }
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::string:
      return value.get_string().error();
    case simdjson::ondemand::json_type::number:
      return value.get_number().error();
    case simdjson::ondemand::json_type::boolean:
      return value.get_bool().error();
    case simdjson::ondemand::json_type::null:
      return value.is_null().error();
  }
  return simdjson::TAPE_ERROR;
}

// Where in `bytes` the fault of text that is no JSON lies, as " at line L, column C"
// (counting from 1, a column in bytes); empty when the on-demand parser does not find it.
std::string faultPosition(const Data& bytes) {
  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(bytes);
  simdjson::ondemand::document document;
  if (parser.iterate(padded).get(document) != simdjson::SUCCESS) return {};
  simdjson::ondemand::value value;
  simdjson::error_code error = document.get_value().get(value);
  if (!error) error = walk(value);
  const char* at = nullptr;
  if (!error || document.current_location().get(at) != simdjson::SUCCESS) return {};
  const std::size_t offset = static_cast<std::size_t>(at - padded.data());
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset && i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// Why `bytes` are no JSON text, which the parser found with `error`.
std::string whyNotJSON(const Data& bytes, simdjson::error_code error) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return "it starts with a byte-order mark";
  if (error == simdjson::EMPTY) return "it is empty";
  return "it is no JSON" + faultPosition(bytes) + ": " + simdjson::error_message(error);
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
  ParserForRead parser;
  simdjson::dom::object object;
  if (parser.get().parse(bytes).get_object().get(object) != simdjson::SUCCESS) return false;
  return read(JSONKeyedContainer(object));
}

bool JSONDecoder::decodeArrayOfStringRecords(
    const Data& bytes, std::span<const std::string_view> keys,
    const std::function<void(std::size_t count)>& begin,
    const std::function<void(std::span<const std::string_view> texts)>& read,
    std::string* failure) {
  const auto fail = [failure](const std::function<std::string()>& why) {
    if (failure != nullptr) *failure = why();
    return false;
  };
  constexpr std::size_t kMostKeys = 8;
  if (keys.size() > kMostKeys) return fail([] { return "more keys than the reader takes"; });
  ParserForRead parser;
  simdjson::dom::element root;
  if (const auto error = parser.get().parse(bytes).get(root)) {
    return fail([&bytes, error] { return whyNotJSON(bytes, error); });
  }
  simdjson::dom::array array;
  if (root.get_array().get(array) != simdjson::SUCCESS) {
    return fail([] { return "the top level is not an array"; });
  }
  begin(array.size());
  std::string_view texts[kMostKeys];
  std::size_t index = 0;
  for (const simdjson::dom::element element : array) {
    simdjson::dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) {
      return fail([index] { return "element " + std::to_string(index) + " is not an object"; });
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (member(object, keys[i]).get_string().get(texts[i]) != simdjson::SUCCESS) {
        return fail([index, key = keys[i]] {
          return "element " + std::to_string(index) + ": \"" + std::string(key) +
                 "\" is missing or not a string";
        });
      }
    }
    read(std::span<const std::string_view>(texts, keys.size()));
    ++index;
  }
  return true;
}

}  // namespace quelm::platform
