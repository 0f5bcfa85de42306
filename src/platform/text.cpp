#include "platform/text.hpp"

#include <locale.h>
#include <simdjson.h>
#include <stdlib.h>
#include <utf8proc.h>
#ifdef __APPLE__
#include <xlocale.h>  // strtod_l and newlocale; glibc declares them in the two above
#endif

#include <cstddef>

namespace quelm::platform {
namespace {

// Decodes the scalar at `text[i]`. REQUIRES: valid UTF-8.
utf8proc_int32_t scalarAt(std::string_view text, size_t i, size_t* length) {
  utf8proc_int32_t scalar = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &scalar);
  *length = n > 0 ? static_cast<size_t>(n) : 1;
  return scalar;
}

bool isWhitespaceOrNewline(utf8proc_int32_t scalar) {
  if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x20 || scalar == 0x85) return true;
  if (scalar < 0x80) return false;
  switch (utf8proc_category(scalar)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

std::string_view trimmingWhitespacesAndNewlines(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t length = 0;
    if (!isWhitespaceOrNewline(scalarAt(text, start, &length))) break;
    start += length;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last scalar.
    size_t first = end - 1;
    while (first > start && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) --first;
    size_t length = 0;
    if (!isWhitespaceOrNewline(scalarAt(text, first, &length))) break;
    end = first;
  }
  return text.substr(start, end - start);
}

double strtodPOSIX(const char* text, char** end) {
  // The POSIX locale, made once; the process locale is never consulted.
  static const locale_t posix = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (posix == static_cast<locale_t>(nullptr)) {
    if (end != nullptr) *end = const_cast<char*>(text);
    return 0;
  }
  return strtod_l(text, end, posix);
}

std::string quotedForTerminal(std::string_view text) {
  std::string quoted = "\"";
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &c);
    if (length <= 0) {  // not UTF-8: shown as the replacement character
      quoted += "\\ufffd";
      ++at;
      continue;
    }
    const std::string_view character = text.substr(at, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
    switch (c) {
      case '"':
        quoted += "\\\"";
        continue;
      case '\\':
        quoted += "\\\\";
        continue;
      case '\b':
        quoted += "\\b";
        continue;
      case '\f':
        quoted += "\\f";
        continue;
      case '\n':
        quoted += "\\n";
        continue;
      case '\r':
        quoted += "\\r";
        continue;
      case '\t':
        quoted += "\\t";
        continue;
      default:
        break;
    }
    const utf8proc_category_t category = utf8proc_category(c);
    if (category != UTF8PROC_CATEGORY_CC && category != UTF8PROC_CATEGORY_CF &&
        category != UTF8PROC_CATEGORY_ZL && category != UTF8PROC_CATEGORY_ZP) {
      quoted += character;
      continue;
    }
    // As JSON writes a character beyond the first plane: its UTF-16 surrogate pair.
    const auto escape = [&quoted](unsigned unit) {
      constexpr char kDigits[] = "0123456789abcdef";
      quoted += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) quoted += kDigits[(unit >> shift) & 0xF];
    };
    const auto scalar = static_cast<unsigned>(c);
    if (scalar < 0x10000) {
      escape(scalar);
    } else {
      escape(0xD800 + ((scalar - 0x10000) >> 10));
      escape(0xDC00 + ((scalar - 0x10000) & 0x3FF));
    }
  }
  return quoted + "\"";
}

}  // namespace quelm::platform
