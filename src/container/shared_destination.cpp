#include "container/shared_destination.hpp"

#include "container/app_group.hpp"
#include "platform/file_manager.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/log.hpp"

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

// Callbacks that copy the records read into `destinations`.
std::function<void(std::size_t count)> reservingIn(std::vector<SharedDestination>& destinations) {
  return [&destinations](std::size_t count) { destinations.reserve(count); };
}
std::function<void(const SharedDestinationView&)> copyingInto(
    std::vector<SharedDestination>& destinations) {
  return [&destinations](const SharedDestinationView& view) {
    destinations.push_back({std::string(view.id), std::string(view.name)});
  };
}

}  // namespace

// Any failure to read or decode the list hands over no record, which the menu shows as "no
// destinations": that is the design, and a failure is not told apart from an empty file.
// Why the list counts as empty goes to the log at debug level only.
bool readDestinations(const std::function<void(std::size_t count)>& begin,
                      const std::function<void(const SharedDestinationView&)>& add) {
  const auto url = containerItemURL(kDestinationsEntry);
  std::string failure;
  if (!url) {
    failure = "there is no shared container";
  } else if (const auto bytes = platform::dataWithContentsOfURL(*url, &failure)) {
    if (decodeDestinationRecords(*bytes, begin, add, &failure)) return true;
    failure = url->path(false) + " holds no list of destinations: " + failure;
  }
  platform::logDebug([&failure] { return "the list of destinations counts as empty: " + failure; });
  return false;
}

std::vector<SharedDestination> loadDestinations() {
  std::vector<SharedDestination> destinations;
  if (!readDestinations(reservingIn(destinations), copyingInto(destinations))) return {};
  return destinations;
}

std::optional<std::vector<SharedDestination>> decodeDestinations(const platform::Data& bytes,
                                                                 std::string* failure) {
  std::vector<SharedDestination> destinations;
  if (!decodeDestinationRecords(bytes, reservingIn(destinations), copyingInto(destinations),
                                failure)) {
    return std::nullopt;
  }
  return destinations;
}

}  // namespace quelm::container
