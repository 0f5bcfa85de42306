// The JSON writer (JSONEncoder at its default settings): compact UTF-8 JSON, no white
// space between tokens. Strings are written as the platform's writer writes them: '"' and
// '\\' escaped, a solidus written as "\/", control characters escaped (\b \f \n \r \t, the
// others as \u00XX), and every other character, ASCII or not, as raw UTF-8. Numbers are
// written in the shortest digits that read back as the same double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data.hpp"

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
  // An array of strings, as string() writes each; the same bytes as writing them one by one,
  // in fewer steps.
  void stringArray(std::span<const std::string> texts);
  // A number; a non-finite value fails the writer.
  void number(double value);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  void boolean(bool value);
  void null();

  // True once any value could not be written; the output is then unusable.
  bool failed() const { return failed_; }
  // The text written so far.
  std::string_view output() const { return out_.view(); }
  Data takeOutput() { return std::move(out_); }

 private:
  void beforeValue();
  void append(char byte) {
    const std::size_t size = out_.size();
    out_.resizeForOverwrite(size + 1);
    out_.mutableBytes()[size] = byte;
  }
  void append(std::string_view bytes) {
    const std::size_t size = out_.size();
    out_.resizeForOverwrite(size + bytes.size());
    std::memcpy(out_.mutableBytes() + size, bytes.data(), bytes.size());
  }

  Data out_;
  std::vector<bool> needsComma_;  // one entry per open array or object
  bool afterKey_ = false;
  bool failed_ = false;
  bool escapeSolidus_;
};

}  // namespace quelm::platform
