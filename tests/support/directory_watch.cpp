#include "support/directory_watch.hpp"

#include <errno.h>
#include <unistd.h>

#include <system_error>

namespace quelm::testing {

DirectoryWatch::DirectoryWatch(const std::filesystem::path& directory, std::uint32_t mask)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0 || inotify_add_watch(fd_, directory.c_str(), mask) < 0) {
    const int error = errno;
    if (fd_ >= 0) close(fd_);
    throw std::system_error(error, std::generic_category(), "inotify on " + directory.string());
  }
}

DirectoryWatch::~DirectoryWatch() { close(fd_); }

const std::set<std::string>& DirectoryWatch::names() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      names_.insert(event->len > 0 ? event->name : ".");
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return names_;
}

}  // namespace quelm::testing
