#include "platform/posix.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

}  // namespace quelm::platform::posix
