// UUID() on Linux: fresh random UUIDs from the kernel's random source.

#include <errno.h>
#include <sys/random.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/uuid.hpp"

namespace quelm::platform {
namespace {

// Fills `buffer` from the kernel's random source. getrandom(2) without flags waits until
// the source is seeded and then does not fail; it can be interrupted by a signal, and a
// read may in principle come back short. Any other failure means the kernel offers no
// random source at all, and a UUID that is not random would let two requests collide:
// that is no state to carry on in.
void fillRandom(std::uint8_t* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(buffer + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

UUID UUID::random() {
  std::array<std::uint8_t, 16> bytes;
  fillRandom(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant of RFC 4122
  return UUID(bytes);
}

}  // namespace quelm::platform
