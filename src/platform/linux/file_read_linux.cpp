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

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Room for `size` bytes in all, the bytes up to the old size kept; the new ones are about
// to be read over.
void growForRead(std::string& bytes, size_t size) { bytes.resize(size); }
void growForRead(Data& bytes, size_t size) { bytes.resizeForOverwrite(size); }
char* writableBytes(std::string& bytes) { return bytes.data(); }
char* writableBytes(Data& bytes) { return bytes.mutableBytes(); }

// Reads the whole regular file at `path` into `out`. The open is non-blocking so that a
// FIFO cannot hold the reader, and anything but a regular file (after symbolic links) is
// refused before a byte is read.
template <typename Buffer>
bool readWholeFile(const std::string& path, Buffer& out) {
  FileDescriptor file(open(path.c_str(), kOpenFlags));
  if (file.get() < 0) return false;
  struct stat status;
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;

  const size_t expected = static_cast<size_t>(status.st_size);
  // The file may change while it is read; read until end of file, whatever its size was.
  growForRead(out, expected + 1);
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) growForRead(out, out.size() * 2);
    const ssize_t n = read(file.get(), writableBytes(out) + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    // A read that came back short, holding exactly the size that fstat gave, has reached
    // the end: one more read would only say so. A file whose size tells nothing of its
    // content (0 for most of /proc) reads on until a read answers 0.
    if (filled == expected && filled < out.size()) break;
  }
  growForRead(out, filled);
  return true;
}

}  // namespace

std::optional<std::string> stringWithContentsOfURL(const URL& url) {
  std::string text;
  if (!readWholeFile(url.path(false), text) || !isValidUTF8(text)) return std::nullopt;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (std::string_view(text).starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  return text;
}

std::optional<Data> dataWithContentsOfURL(const URL& url) {
  Data data;
  if (!readWholeFile(url.path(false), data)) return std::nullopt;
  return data;
}

}  // namespace quelm::platform
