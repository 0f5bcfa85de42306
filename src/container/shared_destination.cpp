#include "container/shared_destination.hpp"

#include "container/app_group.hpp"
#include "platform/file_manager.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/text.hpp"

namespace quelm::container {

bool operator==(const SharedDestination& a, const SharedDestination& b) {
  return platform::canonicallyEquivalent(a.id, b.id) &&
         platform::canonicallyEquivalent(a.name, b.name);
}

std::optional<std::string> encodeDestinations(const std::vector<SharedDestination>& destinations) {
  platform::JSONWriter writer;
  writer.beginArray();
  for (const SharedDestination& destination : destinations) {
    writer.beginObject();
    writer.key("id");
    writer.string(destination.id);
    writer.key("name");
    writer.string(destination.name);
    writer.endObject();
  }
  writer.endArray();
  if (writer.failed()) return std::nullopt;
  return writer.takeOutput();
}

// Any failure to read or decode the list gives an empty list, which the menu shows as
// "no destinations". That is the design: a failure is not told apart from an empty file.
std::vector<SharedDestination> loadDestinations() {
  const auto url = containerItemURL(kDestinationsEntry);
  if (!url) return {};
  const auto bytes = platform::dataWithContentsOfURL(*url);
  if (!bytes) return {};
  auto destinations = decodeDestinations(*bytes);
  if (!destinations) return {};
  return std::move(*destinations);
}

std::optional<std::vector<SharedDestination>> decodeDestinations(const std::string& bytes) {
  std::vector<SharedDestination> destinations;
  const bool decoded = platform::JSONDecoder::decodeArrayOfObjects(
      bytes, [&destinations](const platform::JSONKeyedContainer& element) {
        auto id = element.decodeString("id");
        if (!id) return false;
        auto name = element.decodeString("name");
        if (!name) return false;
        destinations.push_back({std::move(*id), std::move(*name)});
        return true;
      });
  // One bad element discards the whole list.
  if (!decoded) return std::nullopt;
  return destinations;
}

}  // namespace quelm::container

std::size_t std::hash<quelm::container::SharedDestination>::operator()(
    const quelm::container::SharedDestination& destination) const noexcept {
  // One hasher fed id, then name.
  std::size_t seed = quelm::platform::canonicalHash(destination.id);
  seed ^= quelm::platform::canonicalHash(destination.name) + 0x9e3779b97f4a7c15ULL + (seed << 6) +
          (seed >> 2);
  return seed;
}
