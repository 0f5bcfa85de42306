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

// Spare capacity kept past the end of what is read, for the JSON reader's padding.
constexpr std::size_t kReadPadding = 64;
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

std::optional<Data> readRegularFile(const URL& url) {
  const std::string path = url.path(false);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  ScopedFileDescriptor file(open(path.c_str(), kOpenFlags));
  if (file.get() < 0) return std::nullopt;
  struct stat status;
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;

  // The file may grow or shrink while it is read: read to its end, whatever its size was.
  Data data;
  data.reserve(static_cast<std::size_t>(status.st_size) + kReadPadding);
  data.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == data.size()) data.resize(data.size() * 2);
    const ssize_t got = read(file.get(), data.data() + filled, data.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  data.resize(filled);
  if (data.capacity() - data.size() < kReadPadding) data.reserve(filled + kReadPadding);
  return data;
}

}  // namespace

std::optional<std::string> stringWithContentsOfURL(const URL& url) {
  std::optional<Data> data = readRegularFile(url);
  if (!data || !isValidUTF8(*data)) return std::nullopt;
  if (std::string_view(*data).starts_with(kByteOrderMark)) data->erase(0, kByteOrderMark.size());
  return data;
}

std::optional<Data> dataWithContentsOfURL(const URL& url) { return readRegularFile(url); }

}  // namespace quelm::platform
