#include "platform/linux/posix.hpp"

#include <errno.h>
#include <sys/random.h>

namespace quelm::platform::linux_host {

bool fillRandom(std::uint8_t* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(buffer + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace quelm::platform::linux_host
