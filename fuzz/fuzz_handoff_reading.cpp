// The request file's reading form on any bytes; what it accepts survives a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "container/handoff_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto request = quelm::container::decodeHandoffRequest(bytes);
  if (!request) return 0;
  const auto encoded = quelm::container::encodeHandoffRequest(*request);
  if (!encoded) return 0;  // a date that is not finite cannot be written
  const auto again = quelm::container::decodeHandoffRequest(*encoded);
  if (!again || !(again->id == request->id) || again->paths != request->paths ||
      again->destinationID != request->destinationID ||
      std::memcmp(&again->date, &request->date, sizeof(double)) != 0) {
    abort();
  }
  return 0;
}
