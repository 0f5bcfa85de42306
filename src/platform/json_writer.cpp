#include "platform/json_writer.hpp"

#include <charconv>
#include <cmath>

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

void JSONWriter::string(std::string_view text) {
  beforeValue();
  if (!isValidUTF8(text)) {
    failed_ = true;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out_.reserve(out_.size() + text.size() + 2);
  out_ += '"';
  size_t plainStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '/':
        if (!escapeSolidus_) continue;
        escape = "\\/";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        if (c >= 0x20) continue;
    }
    out_.append(text.substr(plainStart, i - plainStart));
    plainStart = i + 1;
    if (escape != nullptr) {
      out_ += escape;
    } else {
      const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out_.append(unicode, sizeof unicode);
    }
  }
  out_.append(text.substr(plainStart));
  out_ += '"';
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
