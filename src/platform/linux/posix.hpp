// Small pieces of POSIX that the Linux platform shares.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelm::platform::linux_host {

// An owned file descriptor, closed when it goes.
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

// Fills `buffer` from the kernel's random source (getrandom(2) without flags: it waits
// until the source is seeded, and goes on after interruptions and short reads). False only
// when the kernel offers no random source at all.
bool fillRandom(std::uint8_t* buffer, std::size_t size);

}  // namespace quelm::platform::linux_host
