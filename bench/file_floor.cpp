#include "file_floor.hpp"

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

}  // namespace quelm::bench
