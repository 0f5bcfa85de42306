// Directory creation and atomic writes, with POSIX calls on both platforms: a private
// directory, and a private file that, unless asked otherwise, reaches the disk before it
// takes its name.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomic_write.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_manager.hpp"
#include "platform/posix.hpp"

namespace quelm::platform {

namespace {

constexpr mode_t kDirectoryMode = S_IRWXU;  // 0700: private to the user

// The temporary beside a target named N is ".N.XXXXXX.tmp" (see atomic_write.hpp).
constexpr std::string_view kTemporaryPrefix = ".";
constexpr std::string_view kRandomPart = ".XXXXXX";  // mkostemps's letters and digits
constexpr std::string_view kTemporarySuffix = ".tmp";

bool containsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The parent of an absolute path that is not "/", without trailing slashes.
std::string parentPath(const std::string& path) {
  std::string parent = posix::withoutTrailingSlashes(path.substr(0, path.rfind('/')));
  return parent.empty() ? std::string("/") : parent;
}

// mkdir that also counts a directory already standing at `path` as success.
bool makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), kDirectoryMode) == 0) return true;
  return errno == EEXIST && posix::isDirectory(path);
}

// Creates a new temporary file for `target` in `directoryPath` with mkostemps: exclusively
// (O_EXCL, so that no file or symbolic link standing there is opened), mode 0600 and
// close-on-exec, under a fresh name; sets `*name`. The part of the name taken from `target`
// is cut so that the whole name stays within NAME_MAX.
FileDescriptor createTemporary(const std::string& directoryPath, std::string_view target,
                               std::string* name) {
  constexpr std::size_t kFixedLength =
      kTemporaryPrefix.size() + kRandomPart.size() + kTemporarySuffix.size();
  std::string path = directoryPath;
  if (path.back() != '/') path += '/';
  const std::size_t nameStart = path.size();
  path += kTemporaryPrefix;
  path += target.substr(0, NAME_MAX - kFixedLength);
  path += kRandomPart;
  path += kTemporarySuffix;
  const int fd = ::mkostemps(path.data(), static_cast<int>(kTemporarySuffix.size()), O_CLOEXEC);
  if (fd < 0) return FileDescriptor(-1);
  *name = path.substr(nameStart);
  return FileDescriptor(fd);
}

// Writes all of `data` (see posix::writeAll). A write past the file-size limit fails
// rather than raising SIGXFSZ.
bool writeAllWithinSizeLimit(int fd, std::string_view data) {
  const posix::ScopedSignalBlock fileSizeSignalBlocked(SIGXFSZ);
  return posix::writeAll(fd, data);
}

// Flushes what was written to `fd`, data and metadata, to the disk itself. On macOS fsync()
// stops at the drive's cache; F_FULLFSYNC asks the drive to write its cache out too. A file
// system that does not offer it (a network share, some FUSE ones) refuses it as unsupported,
// and then fsync() is the most there is. Any other error is a failed flush: fsync() after
// it could answer success for data that never reached the disk.
bool syncToDisk(int fd) {
  int result;
#ifdef F_FULLFSYNC
  do {
    result = ::fcntl(fd, F_FULLFSYNC);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL) return false;
#endif
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

bool createDirectoryAtURL(const URL& url, bool withIntermediateDirectories) {
  const std::string path = posix::withoutTrailingSlashes(url.path(false));
  if (path.empty() || containsNul(path)) {
    errno = EINVAL;
    return false;
  }

  // Most often the directory is there already: one look at it settles that, where a mkdir
  // that fails takes the parent's lock and a second call to tell a directory from a file.
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return true;
    errno = EEXIST;  // as mkdir says of anything else that stands there
    return false;
  }

  // Walk up from `path` to the nearest ancestor that exists or can be made, then make the
  // missing ones downwards. Someone else making one of them meanwhile is no failure.
  std::vector<std::string> missing;
  for (std::string current = path;;) {
    if (::mkdir(current.c_str(), kDirectoryMode) == 0) break;
    if (errno == EEXIST) {
      if (!posix::isDirectory(current)) return false;
      break;
    }
    if (errno != ENOENT || !withIntermediateDirectories || current == "/") return false;
    missing.push_back(current);
    current = parentPath(current);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!makeDirectory(*it)) return false;
  }
  return true;
}

AtomicWriteResult writeDataAtomically(std::string_view data, const URL& url,
                                      Durability durability) {
  // Says what failed, with the error of the call that failed (0 for none).
  const auto fail = [](std::string_view step, int error,
                       AtomicWriteResult::Outcome outcome = AtomicWriteResult::Outcome::failed) {
    AtomicWriteResult result{outcome, std::string(step)};
    if (error != 0) result.failure += std::string(": ") + strerror(error);
    return result;
  };
  if (url.hasDirectoryPath()) return fail("the URL names a directory", 0);
  const std::string path = url.path(false);
  if (containsNul(path)) return fail("the path holds a NUL", 0);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return fail("the path is not absolute", 0);
  const std::string directoryPath = slash == 0 ? std::string("/") : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail("the path names no file", 0);

  FileDescriptor directory(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return fail("opening the directory", errno);

  std::string temporaryName;
  FileDescriptor file = createTemporary(directoryPath, name, &temporaryName);
  if (!file.valid()) return fail("creating the temporary file", errno);

  const bool flushed = durability == Durability::flushed;
  const char* step = nullptr;
  if (!writeAllWithinSizeLimit(file.get(), data)) {
    step = "writing the temporary file";
  } else if (flushed && !syncToDisk(file.get())) {
    step = "flushing the temporary file";
  } else if (!file.close()) {
    step = "closing the temporary file";
  } else if (::renameat(directory.get(), temporaryName.c_str(), directory.get(), name.c_str()) !=
             0) {
    step = "renaming the temporary file into place";
  }
  if (step != nullptr) {
    const int error = errno;
    if (file.valid()) file.close();
    ::unlinkat(directory.get(), temporaryName.c_str(), 0);
    return fail(step, error);
  }
  // The new name is durable only once the directory itself has reached the disk.
  if (flushed && !syncToDisk(directory.get())) {
    return fail("flushing the directory", errno,
                AtomicWriteResult::Outcome::writtenDirectoryNotFlushed);
  }
  return {AtomicWriteResult::Outcome::written, {}};
}

bool isAtomicWriteTemporaryName(std::string_view name) {
  // Past the prefix: N, then the random part's dot and letters or digits, then the suffix.
  constexpr std::size_t kTail = kRandomPart.size() + kTemporarySuffix.size();
  if (name.size() <= kTemporaryPrefix.size() + kTail || !name.starts_with(kTemporaryPrefix) ||
      !name.ends_with(kTemporarySuffix)) {
    return false;
  }
  const std::string_view random =
      name.substr(name.size() - kTail, kRandomPart.size());  // ".XXXXXX" filled in
  if (random.front() != '.') return false;
  for (const char c : random.substr(1)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

}  // namespace quelm::platform
