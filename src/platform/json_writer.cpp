#include "platform/json_writer.hpp"

#include <algorithm>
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

// Whether one of the eight bytes of `word` is below 0x20, '"', '\\' or the byte that `other`
// repeats eight times. The answer is exact: a subtraction's borrow runs upward from a byte
// that matches, so it may mark a higher byte as well, but never marks a word that holds none.
bool holdsByteToEscape(std::uint64_t word, std::uint64_t other) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  const auto holdsZeroByte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighBits) != 0; };
  return ((word - kOnes * 0x20) & ~word & kHighBits) != 0 || holdsZeroByte(word ^ (kOnes * '"')) ||
         holdsZeroByte(word ^ (kOnes * '\\')) || holdsZeroByte(word ^ other);
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text, bool escapeSolidus) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A solidus written as it stands is looked for as a second quote, which changes nothing.
  const std::uint64_t other = 0x0101010101010101 * (escapeSolidus ? '/' : '"');
  // Room for the quotes and for every byte escaped by one backslash; a control character,
  // which takes six bytes, makes more room when it comes.
  std::size_t at = out.size();
  out.resize(at + 2 + 2 * text.size());
  out[at++] = '"';
  std::size_t run = 0;  // the first byte of the text not yet written
  for (std::size_t i = 0; i < text.size();) {
    // Eight bytes at a time, where none of them needs an escape; one at a time otherwise.
    const std::size_t end = std::min(i + 8, text.size());
    if (end - i == 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!holdsByteToEscape(word, other)) {
        i = end;
        continue;
      }
    }
    for (; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      const char escape = kEscapes[c];
      if (escape == 0 || (c == '/' && !escapeSolidus)) continue;
      std::copy(text.data() + run, text.data() + i, out.data() + at);
      at += i - run;
      run = i + 1;
      out[at++] = '\\';
      out[at++] = escape;
      if (escape == 'u') {
        out.resize(out.size() + 4);
        const char digits[] = {'0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::copy(digits, digits + sizeof digits, out.data() + at);
        at += sizeof digits;
      }
    }
  }
  std::copy(text.data() + run, text.data() + text.size(), out.data() + at);
  at += text.size() - run;
  out[at++] = '"';
  out.resize(at);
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
