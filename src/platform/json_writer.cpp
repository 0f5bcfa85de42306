#include "platform/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "platform/text.hpp"

namespace quelm::platform {

void JSONWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!needsComma_.empty()) {
    if (needsComma_.back()) out_ += ',';
    needsComma_.back() = true;
  }
}

void JSONWriter::beginObject() {
  beforeValue();
  out_ += '{';
  needsComma_.push_back(false);
}

void JSONWriter::endObject() {
  out_ += '}';
  needsComma_.pop_back();
}

void JSONWriter::beginArray() {
  beforeValue();
  out_ += '[';
  needsComma_.push_back(false);
}

void JSONWriter::endArray() {
  out_ += ']';
  needsComma_.pop_back();
}

void JSONWriter::key(std::string_view name) {
  string(name);
  out_ += ':';
  afterKey_ = true;
}

namespace {

// What follows the backslash of a byte's escape: the byte itself for '"', '\\' and '/', a
// letter of its own for five control characters, 'u' for the other control characters
// (written \u00xx), and 0 for a byte written as it stands. The solidus is escaped only when
// asked.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> escapes{};
  for (std::size_t c = 0; c < 0x20; ++c) escapes[c] = 'u';
  escapes['\b'] = 'b';
  escapes['\f'] = 'f';
  escapes['\n'] = 'n';
  escapes['\r'] = 'r';
  escapes['\t'] = 't';
  escapes['"'] = '"';
  escapes['\\'] = '\\';
  escapes['/'] = '/';
  return escapes;
}();

}  // namespace

void appendJSONString(std::string& out, std::string_view text, bool escapeSolidus) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the quotes and for every byte escaped by one backslash; a control character,
  // which takes six bytes, makes more room when it comes. Each byte is copied as it is
  // checked: in a path, whose solidus is escaped, the runs between escapes are a few bytes
  // long, and copying each run whole took twice as long (465 us against 220 us for a
  // request of 10,000 paths); titles take the same time either way.
  const std::size_t start = out.size();
  out.resize(start + 2 + 2 * text.size());
  char* to = out.data() + start;
  *to++ = '"';
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    const char escape = kEscapes[c];
    if (escape == 0 || (c == '/' && !escapeSolidus)) {
      *to++ = byte;
      continue;
    }
    *to++ = '\\';
    *to++ = escape;
    if (escape == 'u') {
      const auto written = static_cast<std::size_t>(to - out.data());
      out.resize(out.size() + 4);
      to = out.data() + written;
      *to++ = '0';
      *to++ = '0';
      *to++ = kHex[c >> 4];
      *to++ = kHex[c & 0xF];
    }
  }
  *to++ = '"';
  out.resize(static_cast<std::size_t>(to - out.data()));
}

void JSONWriter::string(std::string_view text) {
  beforeValue();
  appendJSONString(out_, text, escapeSolidus_);
}

bool JSONWriter::failed() const { return failed_ || !isValidUTF8(out_); }

void JSONWriter::number(double value) {
  beforeValue();
  if (!std::isfinite(value)) {
    failed_ = true;
    return;
  }
  char digits[32];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  const std::string_view shortest(digits, static_cast<size_t>(result.ptr - digits));
  if (shortest.find_first_of(".e") == std::string_view::npos) {
    // Digits alone read as an integer. A reader that holds integers in 64 bits cannot take
    // one beyond them, and an integer zero has no sign: such values are written so that
    // they read as the same double.
    if (value == 0 && std::signbit(value)) {
      out_ += "-0.0";
      return;
    }
    if (std::fabs(value) >= 0x1p63) {
      result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific);
    }
  }
  out_.append(digits, result.ptr);
}

void JSONWriter::integer(std::int64_t value) {
  beforeValue();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

void JSONWriter::unsignedInteger(std::uint64_t value) {
  beforeValue();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

void JSONWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void JSONWriter::null() {
  beforeValue();
  out_ += "null";
}

}  // namespace quelm::platform
