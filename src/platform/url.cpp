#include "platform/url.hpp"

#include <array>
#include <utility>

#include "platform/posix.hpp"

namespace quelm::platform {
namespace {

// The characters a URL path keeps unescaped: unreserved, sub-delims, ":", "@" and "/".
constexpr std::array<bool, 256> makePathAllowed() {
  std::array<bool, 256> allowed{};
  for (int c = 'a'; c <= 'z'; ++c) allowed[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) allowed[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) allowed[static_cast<size_t>(c)] = true;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/")) allowed[c] = true;
  return allowed;
}
constexpr std::array<bool, 256> kPathAllowed = makePathAllowed();

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Applies `hint` to an absolute path: a directory path ends with "/", any other does not
// (the root stays "/").
std::string withHint(std::string path, DirectoryHint hint) {
  switch (hint) {
    case DirectoryHint::inferFromPath:
      break;
    case DirectoryHint::isDirectory:
      if (path.back() != '/') path += '/';
      break;
    case DirectoryHint::notDirectory:
      path = posix::withoutTrailingSlashes(std::move(path));
      break;
  }
  return path;
}

bool startsWithCaseInsensitive(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string percentEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (kPathAllowed[byte]) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

URL URL::fileURL(std::string_view absolutePath, DirectoryHint hint) {
  if (absolutePath.empty() || absolutePath.front() != '/') {
    throw std::invalid_argument("a file URL needs an absolute path");
  }
  return URL(withHint(std::string(absolutePath), hint));
}

std::optional<URL> URL::parse(std::string_view text) {
  constexpr std::string_view kScheme = "file://";
  if (!startsWithCaseInsensitive(text, kScheme)) return std::nullopt;
  text.remove_prefix(kScheme.size());
  if (startsWithCaseInsensitive(text, "localhost/")) text.remove_prefix(9);
  if (text.empty() || text.front() != '/') return std::nullopt;
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  for (const char c : text) {
    // Only printable ASCII stands unescaped in a URL.
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return std::nullopt;
    }
  }
  auto path = percentDecode(text);
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return URL(std::move(*path));
}

URL URL::appending(std::string_view path, DirectoryHint hint) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string joined;
  // Room for the separator and a trailing "/" too: the join is made in one allocation.
  joined.reserve(path_.size() + 1 + path.size() + 1);
  joined += path_;
  if (joined.back() != '/') joined += '/';
  joined += path;
  return URL(withHint(std::move(joined), hint));
}

std::string URL::path(bool percentEncoded) const {
  return percentEncoded ? percentEncodePath(path_) : path_;
}

std::string URL::absoluteString() const { return "file://" + percentEncodePath(path_); }

}  // namespace quelm::platform
