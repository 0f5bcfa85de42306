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
#include <vector>

namespace quelm::platform {

class JSONWriter {
 public:
  // `escapeSolidus` false writes "/" as itself, for output that people read.
  explicit JSONWriter(bool escapeSolidus = true) : escapeSolidus_(escapeSolidus) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The name of the next member of the current object.
  void key(std::string_view name);
  // A string; text that is not valid UTF-8 fails the writer.
  void string(std::string_view text);
  // A number; a non-finite value fails the writer.
  void number(double value);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  void boolean(bool value);
  void null();

  // Makes room for `bytes` of output in all, so that a long output is not moved as it
  // grows. Changes nothing that is written.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // True once any value could not be written; the output is then unusable.
  bool failed() const { return failed_; }
  // The text written so far.
  const std::string& output() const { return out_; }
  std::string takeOutput() { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  std::vector<bool> needsComma_;  // one entry per open array or object
  bool afterKey_ = false;
  bool failed_ = false;
  bool escapeSolidus_;
};

}  // namespace quelm::platform
