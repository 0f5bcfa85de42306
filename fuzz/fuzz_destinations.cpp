// The destination list reader: whatever it accepts, its writing form gives back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "container/shared_destination.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto list = quelm::container::decodeDestinations(bytes);
  if (!list) return 0;
  const auto encoded = quelm::container::encodeDestinations(*list);
  if (!encoded) abort();
  const auto again = quelm::container::decodeDestinations(*encoded);
  if (!again || again->size() != list->size()) abort();
  for (size_t i = 0; i < list->size(); ++i) {
    if ((*again)[i].id != (*list)[i].id || (*again)[i].name != (*list)[i].name) abort();
  }
  return 0;
}
