// Whole-file reads of files that another program controls, the same on every platform.
// Foundation's readers would open a FIFO and wait on it, so the file is read with
// posix::readWholeFileAt.

#include <errno.h>
#include <fcntl.h>
#include <simdjson.h>
#include <string.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_manager.hpp"
#include "platform/posix.hpp"
#include "platform/text.hpp"

namespace quelm::platform {
namespace {

// Reads the whole regular file at `url` into `out`, and leaves at least `padding` bytes of
// room past the end; on failure says why in `failure`, when given. A path with a NUL byte
// in it names no file: open() would stop at the NUL and open another.
bool readWholeFile(const URL& url, std::string& out, std::size_t padding, std::string* failure) {
  const std::string& path = url.fileSystemRepresentation();
  const auto fail = [failure](std::string why) {
    if (failure != nullptr) *failure = std::move(why);
    return false;
  };
  if (path.find('\0') != std::string::npos) return fail("a path with a NUL byte names no file");
  using Status = posix::WholeFileRead::Status;
  const posix::WholeFileRead read = posix::readWholeFileAt(
      AT_FDCWD, path.c_str(), /*followLinks=*/true, kMaxWholeFileBytes, padding, out);
  switch (read.status) {
    case Status::read:
      return true;
    case Status::notRegularFile:
      return fail(path + " is not a regular file");
    case Status::tooLarge:
      return fail(path + " is larger than " + std::to_string(kMaxWholeFileBytes >> 20) +
                  " MiB, more than a whole-file read takes");
    case Status::failed:
      break;
  }
  if (read.error == ENOENT) return fail("there is no " + path);
  return fail(path + " cannot be read: " + strerror(read.error));
}

}  // namespace

std::optional<std::string> stringWithContentsOfURL(const URL& url, std::string* failure) {
  std::string text;
  if (!readWholeFile(url, text, 0, failure)) return std::nullopt;
  if (!isValidUTF8(text)) {
    if (failure != nullptr) *failure = url.path(false) + " is not UTF-8 text";
    return std::nullopt;
  }
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (std::string_view(text).starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  return text;
}

static_assert(kDataPadding >= simdjson::SIMDJSON_PADDING);

std::optional<Data> dataWithContentsOfURL(const URL& url, std::string* failure) {
  Data data;
  if (!readWholeFile(url, data, kDataPadding, failure)) return std::nullopt;
  return data;
}

}  // namespace quelm::platform
