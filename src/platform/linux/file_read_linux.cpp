// Whole-file reads of files that another program controls.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_manager.hpp"
#include "platform/linux/posix.hpp"
#include "platform/text.hpp"

namespace quelm::platform {
namespace {

using linux_host::FileDescriptor;

// Spare capacity kept past the end of what is read, for the JSON reader (its padding).
constexpr size_t kReadPadding = 64;
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Reads the whole regular file at `path`. The open is non-blocking so that a FIFO cannot
// hold the reader, and anything but a regular file (after symbolic links) is refused
// before a byte is read.
std::optional<Data> readWholeFile(const std::string& path) {
  FileDescriptor file(open(path.c_str(), kOpenFlags));
  if (file.get() < 0) return std::nullopt;
  struct stat status;
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;

  Data data;
  size_t expected = static_cast<size_t>(status.st_size);
  data.reserve(expected + kReadPadding);
  // The file may change while it is read; read until end of file, whatever its size was.
  data.resize(expected + 1);
  size_t filled = 0;
  for (;;) {
    if (filled == data.size()) data.resize(data.size() * 2);
    const ssize_t n = read(file.get(), data.data() + filled, data.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    // A read that came back short, holding exactly the size that fstat gave, has reached
    // the end: one more read would only say so. A file whose size tells nothing of its
    // content (0 for most of /proc) reads on until a read answers 0.
    if (filled == expected && filled < data.size()) break;
  }
  data.resize(filled);
  if (data.capacity() - data.size() < kReadPadding) data.reserve(filled + kReadPadding);
  return data;
}

}  // namespace

std::optional<std::string> stringWithContentsOfURL(const URL& url) {
  auto data = readWholeFile(url.path(false));
  if (!data || !isValidUTF8(*data)) return std::nullopt;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (std::string_view(*data).starts_with(kByteOrderMark)) data->erase(0, kByteOrderMark.size());
  return data;
}

std::optional<Data> dataWithContentsOfURL(const URL& url) { return readWholeFile(url.path(false)); }

}  // namespace quelm::platform
