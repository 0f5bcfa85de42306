// Whole-file reads of files that another program controls, the same on every platform.
// Foundation's readers would open a FIFO and wait on it, so the file is opened with POSIX
// calls: non-blocking, and refused before a byte is read unless it is a regular file.

#include <errno.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_descriptor.hpp"
#include "platform/file_manager.hpp"
#include "platform/posix.hpp"
#include "platform/text.hpp"

namespace quelm::platform {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Reads the whole regular file at `url` into `out`, and leaves at least `padding` bytes of
// room past the end. A path with a NUL byte in it names no file: open() would stop at the
// NUL and open another.
bool readWholeFile(const URL& url, std::string& out, std::size_t padding) {
  const std::string& path = url.fileSystemRepresentation();
  if (path.find('\0') != std::string::npos) return false;
  return posix::readWholeFileAt(AT_FDCWD, path.c_str(), /*followLinks=*/true, kMaxWholeFileBytes,
                                padding, out)
             .status == posix::WholeFileRead::Status::read;
}

}  // namespace

namespace posix {

WholeFileRead readWholeFileAt(int directory, const char* name, bool followLinks, std::size_t limit,
                              std::size_t padding, std::string& out) {
  using Status = WholeFileRead::Status;
  const auto failed = [] { return WholeFileRead{Status::failed, errno}; };
  FileDescriptor file(openat(directory, name, kOpenFlags | (followLinks ? 0 : O_NOFOLLOW)));
  if (!file.valid()) return failed();
  struct stat status;
  if (fstat(file.get(), &status) != 0) return failed();
  if (!S_ISREG(status.st_mode)) return {Status::notRegularFile, 0};
  if (static_cast<std::uintmax_t>(status.st_size) > limit) return {Status::tooLarge, 0};
  const std::size_t expected = static_cast<std::size_t>(status.st_size);
  // The file may change while it is read; read until end of file, whatever its size was, up
  // to the bound.
  out.clear();
  out.reserve(expected + 1 + padding);
  out.resize(expected + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (filled > limit) return {Status::tooLarge, 0};
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    const ssize_t n = read(file.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    // A read that came back short, holding exactly the size that fstat gave, has reached
    // the end: one more read would only say so. A file whose size tells nothing of its
    // content (0 for most of /proc) reads on until a read answers 0.
    if (filled == expected && filled < out.size()) break;
  }
  out.resize(filled);
  out.reserve(filled + padding);
  return {Status::read, 0};
}

}  // namespace posix

std::optional<std::string> stringWithContentsOfURL(const URL& url) {
  std::string text;
  if (!readWholeFile(url, text, 0) || !isValidUTF8(text)) return std::nullopt;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (std::string_view(text).starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  return text;
}

static_assert(kDataPadding >= simdjson::SIMDJSON_PADDING);

std::optional<Data> dataWithContentsOfURL(const URL& url) {
  Data data;
  if (!readWholeFile(url, data, kDataPadding)) return std::nullopt;
  return data;
}

}  // namespace quelm::platform
