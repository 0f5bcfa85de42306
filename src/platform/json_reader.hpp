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
  // decodeString without the copy: the text as it stands in the parsed document, valid
  // until the JSONDecoder call that parsed it returns.
  std::optional<std::string_view> decodeStringView(std::string_view key) const;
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
  // Reads a top-level object into one record. `read` answers false to fail the read.
  static bool decodeObject(const std::string& bytes,
                           const std::function<bool(const JSONKeyedContainer&)>& read);

  // Reads a top-level array whose every element is an object, calling `read` for each
  // element in order. Answers false when anything fails, also after earlier elements were
  // read: the caller keeps nothing of a failed read.
  static bool decodeArrayOfObjects(const std::string& bytes,
                                   const std::function<bool(const JSONKeyedContainer&)>& read);
  // The same in three steps over one parse: `begin` learns how many elements the array
  // holds before the first is read, `read` reads each element, and `end`, called once every
  // element has been read, can still use the texts that decodeStringView handed out.
  static bool decodeArrayOfObjects(const std::string& bytes,
                                   const std::function<void(std::size_t count)>& begin,
                                   const std::function<bool(const JSONKeyedContainer&)>& read,
                                   const std::function<void()>& end);
};

}  // namespace quelm::platform
