// An owned POSIX file descriptor, closed when it goes.
#pragma once

#include <utility>

namespace quelm::platform {

class FileDescriptor {
 public:
  FileDescriptor() = default;  // owns none
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Closes now and answers whether the close reported no error (a deferred write error
  // may surface only here). The descriptor is gone afterwards in either case. Owning none,
  // it does nothing and answers true.
  bool close();

 private:
  int fd_ = -1;
};

}  // namespace quelm::platform
