#include "container/shared_destination.hpp"

#include "container/app_group.hpp"
#include "platform/file_manager.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"

namespace quelm::container {

std::optional<platform::Data> encodeDestinations(
    const std::vector<SharedDestination>& destinations) {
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

namespace {

// Decodes `bytes` as the list, as readDestinations describes.
bool decodeDestinationRecords(const platform::Data& bytes,
                              const std::function<void(std::size_t count)>& begin,
                              const std::function<void(const SharedDestinationView&)>& add,
                              std::string* failure = nullptr) {
  return platform::JSONDecoder::decodeArrayOfStringPairs(
      bytes, "id", "name", begin,
      [&add](std::string_view id, std::string_view name) {
        add({id, name});
      },
      failure);
}

// The bytes of destinations.json, read afresh; absent when there is no container or no
// readable file.
std::optional<platform::Data> readDestinationsFile() {
  const auto url = containerItemURL(kDestinationsEntry);
  return url ? platform::dataWithContentsOfURL(*url) : std::nullopt;
}

}  // namespace

// Any failure to read or decode the list hands over no record, which the menu shows as "no
// destinations". That is the design: a failure is not told apart from an empty file.
bool readDestinations(const std::function<void(std::size_t count)>& begin,
                      const std::function<void(const SharedDestinationView&)>& add) {
  const auto bytes = readDestinationsFile();
  return bytes && decodeDestinationRecords(*bytes, begin, add);
}

std::vector<SharedDestination> loadDestinations() {
  const auto bytes = readDestinationsFile();
  if (!bytes) return {};
  return decodeDestinations(*bytes).value_or(std::vector<SharedDestination>{});
}

std::optional<std::vector<SharedDestination>> decodeDestinations(const platform::Data& bytes,
                                                                 std::string* failure) {
  std::vector<SharedDestination> destinations;
  const bool read = decodeDestinationRecords(
      bytes, [&destinations](std::size_t count) { destinations.reserve(count); },
      [&destinations](const SharedDestinationView& view) {
        destinations.push_back({std::string(view.id), std::string(view.name)});
      },
      failure);
  if (!read) return std::nullopt;
  return destinations;
}

}  // namespace quelm::container
