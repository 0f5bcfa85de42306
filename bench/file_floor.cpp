#include "file_floor.hpp"

#include <errno.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelm::bench {

std::size_t readFileFloor(const char* path, std::string& buffer) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat status;
  fstat(fd, &status);
  const auto size = static_cast<std::size_t>(status.st_size);
  // Spare room past the end of the bytes, as the parser wants it.
  if (buffer.size() < size + simdjson::SIMDJSON_PADDING) {
    buffer.resize(size + simdjson::SIMDJSON_PADDING);
  }
  const ssize_t got = read(fd, buffer.data(), size);
  close(fd);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool writeAllFloor(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace quelm::bench
