// An owned POSIX file descriptor, closed when it goes.
#pragma once

namespace quelm::platform {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Closes now and answers whether the close reported no error (a deferred write error
  // may surface only here). The descriptor is gone afterwards in either case.
  bool close();

 private:
  int fd_;
};

}  // namespace quelm::platform
