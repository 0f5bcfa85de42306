// File URLs: the part of Foundation's URL that the extension uses.
#pragma once

#include <compare>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quelm::platform {

// How a new URL decides whether it names a directory.
enum class DirectoryHint {
  inferFromPath,  // a directory exactly when the path ends with "/"
  isDirectory,
  notDirectory,
};

// A file URL. It holds an absolute, decoded path; the path ends with "/" exactly when
// the URL names a directory. Plain value; nothing here touches the file system.
class URL {
 public:
  // URL(filePath:directoryHint:) for an absolute path, "." and ".." kept as given. A path
  // that does not start with "/" is the caller's fault: it throws std::invalid_argument
  // rather than naming a file that nobody chose. Whoever takes a relative path from a
  // person makes it absolute first, and says so when it cannot.
  static URL fileURL(std::string_view absolutePath, DirectoryHint hint);

  // Parses an absolute file URL as the extension host protocol carries it: "file://" or
  // "file://localhost", then a percent-encoded absolute path (RFC 3986, RFC 8089).
  // Absent for any other scheme or host, a query or fragment, a malformed escape, or an
  // escape that decodes to NUL.
  static std::optional<URL> parse(std::string_view text);

  // URL.appending(path:directoryHint:): `path` is joined to this URL's path with one "/".
  URL appending(std::string_view path, DirectoryHint hint) const;

  // URL.path(percentEncoded:): with false, the path as plain text, escapes decoded.
  std::string path(bool percentEncoded) const;
  // The path as the file system takes it (fileSystemRepresentation), without a copy. A path
  // that holds a NUL byte names no file; callers check for one.
  const std::string& fileSystemRepresentation() const { return path_; }

  // "file://" followed by the percent-encoded path.
  std::string absoluteString() const;

  bool hasDirectoryPath() const { return !path_.empty() && path_.back() == '/'; }

  friend bool operator==(const URL&, const URL&) = default;
  friend auto operator<=>(const URL&, const URL&) = default;

 private:
  explicit URL(std::string path) : path_(std::move(path)) {}

  std::string path_;  // decoded; absolute
};

// Percent-encodes `path` with the set of characters that a URL path allows unescaped.
std::string percentEncodePath(std::string_view path);

// Decodes every "%XX" of `text`. Absent when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace quelm::platform
