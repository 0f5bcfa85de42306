#include "platform/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/json_escape.hpp"
#include "platform/text.hpp"

namespace quelm::platform {

void JSONWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!needsComma_.empty()) {
    if (needsComma_.back()) append(',');
    needsComma_.back() = true;
  }
}

void JSONWriter::beginObject() {
  beforeValue();
  append('{');
  needsComma_.push_back(false);
}

void JSONWriter::endObject() {
  append('}');
  needsComma_.pop_back();
}

void JSONWriter::beginArray() {
  beforeValue();
  append('[');
  needsComma_.push_back(false);
}

void JSONWriter::endArray() {
  append(']');
  needsComma_.pop_back();
}

void JSONWriter::key(std::string_view name) {
  string(name);
  append(':');
  afterKey_ = true;
}

namespace {

// For each control character, the character that follows the backslash of its escape: a
// letter of its own, or 'u' for the \u00XX form.
constexpr std::array<char, 0x20> kControlEscapes = [] {
  std::array<char, 0x20> escapes{};
  escapes.fill('u');
  escapes['\b'] = 'b';
  escapes['\f'] = 'f';
  escapes['\n'] = 'n';
  escapes['\r'] = 'r';
  escapes['\t'] = 't';
  return escapes;
}();

// The longest that one byte of text is written (\u00XX), and the two bytes that the
// escaper's room counts for each byte.
constexpr std::size_t kLongestEscape = 6;
constexpr std::size_t kEscapedByte = 2;

}  // namespace

void JSONWriter::string(std::string_view text) {
  beforeValue();
  static constexpr char kHex[] = "0123456789abcdef";
  static const json_escape::TextEscaper escape = json_escape::fastestEscapers().text;
  const std::size_t start = out_.size();
  // Room for the quotes and for every byte escaped; a control character, which takes more,
  // makes more room when it comes. The escaper's overrun lands in Data's padding.
  out_.resizeForOverwrite(start + 2 + kEscapedByte * text.size());
  char* base = out_.mutableBytes();
  char* out = base + start;
  *out++ = '"';
  bool mayBeBeyondASCII = false;
  std::string_view left = text;
  for (;;) {
    const json_escape::Escaped escaped = escape(left, out, escapeSolidus_);
    out = escaped.end;
    mayBeBeyondASCII |= escaped.mayBeBeyondASCII;
    left.remove_prefix(escaped.taken);
    if (left.empty()) break;
    const auto c = static_cast<unsigned char>(left.front());
    left.remove_prefix(1);
    const auto offset = static_cast<std::size_t>(out - base);
    out_.resizeForOverwrite(out_.size() + kLongestEscape - kEscapedByte);
    base = out_.mutableBytes();
    out = base + offset;
    const char letter = kControlEscapes[c];
    *out++ = '\\';
    *out++ = letter;
    if (letter == 'u') {
      const char digits[] = {'0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(out, digits, sizeof digits);
      out += sizeof digits;
    }
  }
  *out++ = '"';
  out_.resizeForOverwrite(static_cast<std::size_t>(out - base));
  // Text of ASCII alone is valid UTF-8; other text is checked once it is written, and taken
  // out again when it is not valid.
  if (mayBeBeyondASCII && !isValidUTF8(text)) {
    out_.resizeForOverwrite(start);
    failed_ = true;
  }
}

void JSONWriter::stringArray(std::span<const std::string> texts) {
  static const json_escape::TextListEscaper escapeList = json_escape::fastestEscapers().textList;
  beginArray();
  // The list escaper writes each text with a comma after it. It stops before a text that
  // holds a control character, which string() writes, and before a text that may not fit
  // the room made, which is then made larger. The room is guessed rather than summed over
  // the texts first: enough for texts of up to kGuessedTextBytes bytes each, escaped whole,
  // as file-system paths mostly are; longer texts make it grow.
  constexpr std::size_t kGuessedTextBytes = 64;
  bool mayBeBeyondASCII = false;
  std::size_t done = 0;
  while (done < texts.size()) {
    const std::size_t start = out_.size();
    const std::size_t room =
        std::max((texts.size() - done) * json_escape::longestInList(kGuessedTextBytes),
                 json_escape::longestInList(texts[done].size()));
    out_.resizeForOverwrite(start + room);
    char* const base = out_.mutableBytes();
    const json_escape::Escaped escaped =
        escapeList(texts.subspan(done), base + start, base + start + room, escapeSolidus_);
    out_.resizeForOverwrite(static_cast<std::size_t>(escaped.end - base));
    mayBeBeyondASCII |= escaped.mayBeBeyondASCII;
    done += escaped.taken;
    if (done == texts.size()) break;
    // Stopped for room: the next round makes more. Stopped for a control character: the
    // text fitted, and string() writes it.
    if (static_cast<std::size_t>(base + start + room - escaped.end) <
        json_escape::longestInList(texts[done].size())) {
      continue;
    }
    needsComma_.back() = false;  // the comma stands after the text before
    string(texts[done]);
    append(',');
    ++done;
  }
  // The comma after the last text.
  if (!texts.empty()) out_.resizeForOverwrite(out_.size() - 1);
  endArray();
  if (mayBeBeyondASCII) {
    for (const std::string& text : texts) {
      if (!isValidUTF8(text)) failed_ = true;
    }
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
      append("-0.0");
      return;
    }
    if (std::fabs(value) >= 0x1p63) {
      result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific);
    }
  }
  append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void JSONWriter::integer(std::int64_t value) {
  beforeValue();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void JSONWriter::unsignedInteger(std::uint64_t value) {
  beforeValue();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void JSONWriter::boolean(bool value) {
  beforeValue();
  append(value ? "true" : "false");
}

void JSONWriter::null() {
  beforeValue();
  append("null");
}

}  // namespace quelm::platform
