// Small pieces of POSIX that the Linux platform shares.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelm::platform::linux_host {

// Fills `buffer` from the kernel's random source (getrandom(2) without flags: it waits
// until the source is seeded, and goes on after interruptions and short reads). False only
// when the kernel offers no random source at all.
bool fillRandom(std::uint8_t* buffer, std::size_t size);

}  // namespace quelm::platform::linux_host
