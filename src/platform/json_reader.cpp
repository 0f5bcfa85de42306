#include "platform/json_reader.hpp"

#include <simdjson.h>

#include <cstdint>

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

// Parses `bytes` in place when they have the padding the parser reads past the end, and
// through a padded copy otherwise.
static_assert(Data::kPadding >= simdjson::SIMDJSON_PADDING);
simdjson::simdjson_result<simdjson::dom::element> parse(simdjson::dom::parser& parser,
                                                        JSONBytes bytes) {
  return parser.parse(bytes.data(), bytes.size(), !bytes.padded());
}

// The member `key`, matched by its exact text; NO_SUCH_FIELD when missing.
simdjson::simdjson_result<simdjson::dom::element> member(const simdjson::dom::object& object,
                                                         std::string_view key) {
  return object.at_key(key);
}

// Whether two member names are the same text. Compared here rather than by memcmp: names
// are a few bytes long, and a call for each member of each record costs more than the
// comparison itself.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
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

bool JSONDecoder::decodeObject(JSONBytes bytes,
                               const std::function<bool(const JSONKeyedContainer&)>& read) {
  ParserForRead parser;
  simdjson::dom::object object;
  if (parse(parser.get(), bytes).get_object().get(object) != simdjson::SUCCESS) return false;
  return read(JSONKeyedContainer(object));
}

bool JSONDecoder::decodeArrayOfStringRecords(
    JSONBytes bytes, std::span<const std::string_view> keys,
    const std::function<void(std::size_t count)>& begin,
    const std::function<void(std::span<const std::string_view> texts)>& read) {
  constexpr std::size_t kMostKeys = 8;
  if (keys.size() > kMostKeys) return false;
  const std::uint32_t all = (std::uint32_t{1} << keys.size()) - 1;
  ParserForRead parser;
  simdjson::dom::array array;
  if (parse(parser.get(), bytes).get_array().get(array) != simdjson::SUCCESS) return false;
  begin(array.size());
  std::string_view texts[kMostKeys];
  for (const simdjson::dom::element element : array) {
    simdjson::dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) return false;
    // A member is matched by its name's first occurrence, as member() matches it.
    std::uint32_t found = 0;
    for (const simdjson::dom::key_value_pair field : object) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::uint32_t bit = std::uint32_t{1} << i;
        if ((found & bit) != 0 || !sameName(field.key, keys[i])) continue;
        if (field.value.get_string().get(texts[i]) != simdjson::SUCCESS) return false;
        found |= bit;
        break;
      }
      if (found == all) break;
    }
    if (found != all) return false;
    read(std::span<const std::string_view>(texts, keys.size()));
  }
  return true;
}

}  // namespace quelm::platform
