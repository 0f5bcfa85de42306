#include "platform/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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

// For each byte, how a string writes it: 0 as it stands; otherwise the character that
// follows the backslash of its escape ('u' for the \u00XX form).
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> escapes{};
  for (int c = 0; c < 0x20; ++c) escapes[static_cast<std::size_t>(c)] = 'u';
  escapes['"'] = '"';
  escapes['\\'] = '\\';
  escapes['/'] = '/';
  escapes['\b'] = 'b';
  escapes['\f'] = 'f';
  escapes['\n'] = 'n';
  escapes['\r'] = 'r';
  escapes['\t'] = 't';
  return escapes;
}();

// The longest that one byte of text is written (\u00XX).
constexpr std::size_t kLongestEscape = 6;

}  // namespace

void JSONWriter::string(std::string_view text) {
  beforeValue();
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out_.size();
  out_.reserve(start + text.size() + 2);
  // The text is escaped a byte at a time into a small buffer on the stack and appended from
  // there in pieces: one append for each byte or run of bytes costs more than the escaping.
  char chunk[512];
  std::size_t used = 0;
  chunk[used++] = '"';
  unsigned char allBits = 0;
  for (const char byte : text) {
    if (used > sizeof chunk - kLongestEscape) {
      out_.append(chunk, used);
      used = 0;
    }
    const auto c = static_cast<unsigned char>(byte);
    allBits |= c;
    const char escape = kEscapes[c];
    if (escape == 0 || (escape == '/' && !escapeSolidus_)) {
      chunk[used++] = byte;
    } else if (escape != 'u') {
      chunk[used++] = '\\';
      chunk[used++] = escape;
    } else {
      const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(chunk + used, unicode, sizeof unicode);
      used += sizeof unicode;
    }
  }
  out_.append(chunk, used);
  out_ += '"';
  // Text of ASCII alone is valid UTF-8; other text is checked once it is written, and taken
  // out again when it is not valid.
  if ((allBits & 0x80) != 0 && !isValidUTF8(text)) {
    out_.resize(start);
    failed_ = true;
  }
}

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
