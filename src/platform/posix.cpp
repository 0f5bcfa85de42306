#include "platform/posix.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/file_descriptor.hpp"

namespace quelm::platform::posix {

ScopedSignalBlock::ScopedSignalBlock(int signal) : signal_(signal) {
  sigemptyset(&set_);
  sigaddset(&set_, signal_);
  pthread_sigmask(SIG_BLOCK, &set_, &savedMask_);
  wasPending_ = isPending();
}

ScopedSignalBlock::~ScopedSignalBlock() {
  const int savedErrno = errno;
  if (!wasPending_ && isPending()) {
#ifdef __APPLE__
    // macOS has no sigtimedwait; the signal is pending, so sigwait returns at once.
    int taken;
    sigwait(&set_, &taken);
#else
    const timespec noWait{};
    while (sigtimedwait(&set_, nullptr, &noWait) < 0 && errno == EINTR) {
    }
#endif
  }
  pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
  errno = savedErrno;
}

bool ScopedSignalBlock::isPending() const {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, signal_) == 1;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {  // no progress and no error: give up rather than spin
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool isDirectory(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

namespace {

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

}  // namespace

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
    // the end: one more read would only say so (0.4 us of an 11 us menu, which reads two
    // files). A file whose size tells nothing of its content (0 for most of /proc) reads on
    // until a read answers 0.
    if (filled == expected && filled < out.size()) break;
  }
  out.resize(filled);
  out.reserve(filled + padding);
  return {Status::read, 0};
}

}  // namespace quelm::platform::posix
