// Whole-file reads of files that another program controls. Foundation's readers would
// open a FIFO and wait on it, so the file is opened with POSIX calls: non-blocking, and
// refused before a byte is read unless it is a regular file.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_manager.hpp"
#include "platform/text.hpp"

namespace quelm::platform {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

class ScopedFileDescriptor {
 public:
  explicit ScopedFileDescriptor(int fd) : fd_(fd) {}
  ~ScopedFileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFileDescriptor(const ScopedFileDescriptor&) = delete;
  ScopedFileDescriptor& operator=(const ScopedFileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Room for `size` bytes in all, the bytes up to the old size kept; the new ones are about
// to be read over.
void growForRead(std::string& bytes, std::size_t size) { bytes.resize(size); }
void growForRead(Data& bytes, std::size_t size) { bytes.resizeForOverwrite(size); }
char* writableBytes(std::string& bytes) { return bytes.data(); }
char* writableBytes(Data& bytes) { return bytes.mutableBytes(); }

template <typename Buffer>
bool readRegularFile(const URL& url, Buffer& out) {
  const std::string path = url.path(false);
  if (path.find('\0') != std::string::npos) return false;
  ScopedFileDescriptor file(open(path.c_str(), kOpenFlags));
  if (file.get() < 0) return false;
  struct stat status;
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;

  // The file may grow or shrink while it is read: read to its end, whatever its size was.
  growForRead(out, static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) growForRead(out, out.size() * 2);
    const ssize_t got = read(file.get(), writableBytes(out) + filled, out.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  growForRead(out, filled);
  return true;
}

}  // namespace

std::optional<std::string> stringWithContentsOfURL(const URL& url) {
  std::string text;
  if (!readRegularFile(url, text) || !isValidUTF8(text)) return std::nullopt;
  if (std::string_view(text).starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  return text;
}

std::optional<Data> dataWithContentsOfURL(const URL& url) {
  Data data;
  if (!readRegularFile(url, data)) return std::nullopt;
  return data;
}

}  // namespace quelm::platform
