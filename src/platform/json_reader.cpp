#include "platform/json_reader.hpp"

#include <simdjson.h>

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
    const std::function<void(std::span<const std::string_view> texts)>& read) {
  constexpr std::size_t kMostKeys = 8;
  if (keys.size() > kMostKeys) return false;
  ParserForRead parser;
  simdjson::dom::array array;
  if (parser.get().parse(bytes).get_array().get(array) != simdjson::SUCCESS) return false;
  begin(array.size());
  std::string_view texts[kMostKeys];
  for (const simdjson::dom::element element : array) {
    simdjson::dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) return false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (member(object, keys[i]).get_string().get(texts[i]) != simdjson::SUCCESS) return false;
    }
    read(std::span<const std::string_view>(texts, keys.size()));
  }
  return true;
}

}  // namespace quelm::platform
