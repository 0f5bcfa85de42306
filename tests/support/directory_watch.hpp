// A watch on one directory through inotify: a real observation of which of its entries a
// program opens or touches.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace quelm::testing {

class DirectoryWatch {
 public:
  // Watches `directory` for the events in `mask` (IN_OPEN, IN_ALL_EVENTS, ...) from now
  // on. The kernel queues an event as the call happens, so once a call has returned, its
  // events are there to be read. Throws std::system_error when inotify refuses.
  DirectoryWatch(const std::filesystem::path& directory, std::uint32_t mask);
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // The names of the entries that events were seen on since the watch began, "." standing
  // for the directory itself.
  const std::set<std::string>& names();

 private:
  int fd_;
  std::set<std::string> names_;
};

}  // namespace quelm::testing
