// The heartbeat decision on any text, with the clock fixed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "container/heartbeat.hpp"
#include "platform/date.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The file read hands over valid UTF-8 only.
  if (!quelm::platform::isValidUTF8(text)) return 0;
  quelm::platform::ScopedFixedClockForTesting clock(1700000000.0);
  (void)quelm::container::isHeartbeatFresh(text);
  return 0;
}
