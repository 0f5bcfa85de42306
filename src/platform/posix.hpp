// Small pieces of POSIX that both platforms share.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quelm::platform::posix {

// Writes all of `bytes` to `fd`, going on after short writes and interrupted calls. False
// when a write fails (errno says why) or makes no progress (errno is then EIO).
bool writeAll(int fd, std::string_view bytes);

// Whether `path` names a directory, following links.
bool isDirectory(const std::string& path);

// `path` without trailing slashes ("/" stays).
std::string withoutTrailingSlashes(std::string path);

// While alive, `signal` is blocked on the calling thread, so that a write that would raise
// it (SIGPIPE on a pipe whose reader is gone, SIGXFSZ past the file-size limit) fails with
// its errno instead of ending the process. A `signal` that the scope raised is taken off the
// thread's pending set before the old mask comes back, so that it cannot end the process
// later; one that was pending before stays pending. errno is kept across the end. The
// process-wide disposition is never changed.
class ScopedSignalBlock {
 public:
  explicit ScopedSignalBlock(int signal);
  ~ScopedSignalBlock();
  ScopedSignalBlock(const ScopedSignalBlock&) = delete;
  ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

 private:
  bool isPending() const;

  int signal_;
  sigset_t set_;
  sigset_t savedMask_;
  bool wasPending_ = false;
};

// What readWholeFileAt found.
struct WholeFileRead {
  enum class Status { read, notRegularFile, tooLarge, failed };
  Status status = Status::failed;
  int error = 0;  // for `failed`: the errno of the call that failed
};

// Reads the whole of the file `name`, relative to the directory open as `directory` (or
// AT_FDCWD), into `out`, leaving at least `padding` bytes of room past its end. Refuses,
// before it reads a byte, what is not a regular file and a file larger than `limit`, and
// never blocks on a FIFO. With `followLinks` false a symbolic link is not followed and
// fails with ELOOP. A file that grows past `limit` while it is read is `tooLarge` too.
WholeFileRead readWholeFileAt(int directory, const char* name, bool followLinks, std::size_t limit,
                              std::size_t padding, std::string& out);

}  // namespace quelm::platform::posix
