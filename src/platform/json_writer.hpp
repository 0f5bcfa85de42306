// The JSON writer (JSONEncoder at its default settings): compact UTF-8 JSON, no white
// space between tokens. Strings are written as the platform's writer writes them: '"' and
// '\\' escaped, a solidus written as "\/", control characters escaped (\b \f \n \r \t, the
// others as \u00XX), and every other character, ASCII or not, as raw UTF-8. Numbers are
// written in the shortest digits that read back as the same double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/data.hpp"

namespace quelm::platform {

// Appends `text` to `out` as a JSON string, between quotes, in the writer's form: a
// backslash before '"' and '\\' and, when `escapeSolidus`, before '/'; \b \f \n \r \t for
// those control characters and \u00xx (lower-case digits) for the others; every other
// byte as it stands. The bytes are not checked for UTF-8: that is the caller's part.
void appendJSONString(std::string& out, std::string_view text, bool escapeSolidus);

class JSONWriter {
 public:
  // `escapeSolidus` false writes "/" as itself, for output that people read.
  explicit JSONWriter(bool escapeSolidus = true) : escapeSolidus_(escapeSolidus) {}
  // A writer whose output goes on after what `output` holds, in its memory, which
  // takeOutput hands back: a caller that keeps one string for every answer passes it in
  // cleared.
  JSONWriter(bool escapeSolidus, std::string output)
      : out_(std::move(output)), escapeSolidus_(escapeSolidus) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The name of the next member of the current object.
  void key(std::string_view name);
  // A string; text that is not valid UTF-8 fails the writer (see failed()).
  void string(std::string_view text);
  // A number; a non-finite value fails the writer.
  void number(double value);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  void boolean(bool value);
  void null();
  // The output, for the caller to append the next value to: exactly one value, whole and in
  // the writer's form.
  std::string& appendValue() {
    beforeValue();
    return out_;
  }

  // Makes room for `bytes` of output in all, so that writing up to that much takes no
  // further allocation.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // True when a value could not be written: a number that is not finite, or a text that is
  // not valid UTF-8. The output is then unusable. The texts are checked here, all at once,
  // by checking the whole output: what the writer adds around and inside them is ASCII, so
  // the output is valid UTF-8 exactly when every text is.
  bool failed() const;
  // The text written so far.
  std::string_view output() const { return out_; }
  Data takeOutput() { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  std::vector<char>
      needsComma_;  // one entry per open array or object: a comma before the next value
  bool afterKey_ = false;
  bool failed_ = false;
  bool escapeSolidus_;
};

}  // namespace quelm::platform
