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

namespace {

// The records that `bytes` hold, viewed in place and handed to `use` while they are valid;
// false, without calling `use`, when the bytes are not such a list. One bad element
// discards the whole list.
bool decodeDestinationViews(
    platform::JSONBytes bytes,
    const std::function<void(std::span<const SharedDestinationView>)>& use) {
  std::vector<SharedDestinationView> views;
  return platform::JSONDecoder::decodeArrayOfObjects(
      bytes, [&views](std::size_t count) { views.reserve(count); },
      [&views](const platform::JSONKeyedContainer& element) {
        static constexpr std::string_view kKeys[] = {"id", "name"};
        std::string_view texts[std::size(kKeys)];
        if (!element.decodeStringViews(kKeys, texts)) return false;
        views.push_back({texts[0], texts[1]});
        return true;
      },
      [&] { use(views); });
}

std::vector<SharedDestination> copiedDestinations(std::span<const SharedDestinationView> views) {
  std::vector<SharedDestination> destinations;
  destinations.reserve(views.size());
  for (const SharedDestinationView& view : views) {
    destinations.push_back({std::string(view.id), std::string(view.name)});
  }
  return destinations;
}

}  // namespace

std::vector<SharedDestination> loadDestinations() {
  std::vector<SharedDestination> destinations;
  loadDestinationViews([&destinations](std::span<const SharedDestinationView> views) {
    destinations = copiedDestinations(views);
  });
  return destinations;
}

// Any failure to read or decode the list hands over no record, which the menu shows as "no
// destinations". That is the design: a failure is not told apart from an empty file.
void loadDestinationViews(const std::function<void(std::span<const SharedDestinationView>)>& use) {
  const auto url = containerItemURL(kDestinationsEntry);
  const auto bytes = url ? platform::dataWithContentsOfURL(*url) : std::nullopt;
  if (!bytes || !decodeDestinationViews(*bytes, use)) use({});
}

std::optional<std::vector<SharedDestination>> decodeDestinations(const std::string& bytes) {
  std::optional<std::vector<SharedDestination>> destinations;
  decodeDestinationViews(bytes, [&destinations](std::span<const SharedDestinationView> views) {
    destinations = copiedDestinations(views);
  });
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
