// The JSON reader (JSONDecoder at its default settings): strict RFC 8259 JSON in UTF-8.
// Trailing commas, comments, a byte-order mark, invalid UTF-8 and unpaired surrogate
// escapes all fail the read. Records are read member by member, in the style of a keyed
// decoding container: members are matched by their exact name, and other members are
// ignored.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data.hpp"

namespace simdjson::dom {
class object;
}  // namespace simdjson::dom

namespace quelm::platform {

// One JSON object being read into a record; valid only during the call that hands it out.
// Each decode answers std::nullopt for a failure, which fails the whole read.
class JSONKeyedContainer {
 public:
  // A required string: missing, null or another type is a failure.
  std::optional<std::string> decodeString(std::string_view key) const;
  // An optional string: missing or null reads as absent (an engaged result holding
  // nullopt); another type is a failure.
  std::optional<std::optional<std::string>> decodeStringIfPresent(std::string_view key) const;
  // A required number, integral or not, as a double.
  std::optional<double> decodeDouble(std::string_view key) const;
  // A required array of strings.
  std::optional<std::vector<std::string>> decodeStringArray(std::string_view key) const;

 private:
  friend class JSONDecoder;
  explicit JSONKeyedContainer(const simdjson::dom::object& object) : object_(object) {}
  const simdjson::dom::object& object_;
};

class JSONDecoder {
 public:
  // Reads a top-level object into one record. `read` answers false to fail the read. The
  // callbacks of a read must not read JSON themselves: the thread's one parser holds the
  // document until the read ends.
  static bool decodeObject(const Data& bytes,
                           const std::function<bool(const JSONKeyedContainer&)>& read);

  // Reads a top-level array whose every element is an object with the string members
  // `firstKey` and `secondKey` (the first member of each name counts; other members are
  // ignored), calling `read` for each element in order with the two strings as they stand in
  // the parsed document: valid during the call only. `begin` learns how many elements the
  // array holds before the first is read. Answers false when anything fails, also after
  // earlier elements were read: the caller keeps nothing of a failed read. With `failure`, a
  // failed read says there why, in one line: the parser's reason ("it is no JSON: ..."), or
  // the element at fault ("element 2: \"name\" is missing or not a string", counting from 0).
  static bool decodeArrayOfStringPairs(
      const Data& bytes, std::string_view firstKey, std::string_view secondKey,
      const std::function<void(std::size_t count)>& begin,
      const std::function<void(std::string_view first, std::string_view second)>& read,
      std::string* failure = nullptr);
};

}  // namespace quelm::platform
