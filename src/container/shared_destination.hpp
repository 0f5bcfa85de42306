// One destination that the host application offers, and the list of them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data.hpp"
#include "platform/json_reader.hpp"

namespace quelm::container {

struct SharedDestination {
  std::string id;    // handed on as a hand-off request's destinationID
  std::string name;  // shown in the destination's menu item

  friend bool operator==(const SharedDestination&, const SharedDestination&) = default;
};

// The writing form of a list, as the host application keeps it in destinations.json: a
// JSON array of objects with the string members "id" and "name". Absent when a text is not
// valid UTF-8. The extension itself never writes the list.
std::optional<platform::Data> encodeDestinations(
    const std::vector<SharedDestination>& destinations);

// The destination list in destinations.json, in file order; an empty list on every
// failure (no container, no file, not a JSON array of objects each with the string
// members "id" and "name"), whose reason goes to the log at debug level.
std::vector<SharedDestination> loadDestinations();

// One record of the list as it stands in the bytes read: valid only during the call that
// hands it out.
struct SharedDestinationView {
  std::string_view id;
  std::string_view name;
};

// loadDestinations without copying the records: reads destinations.json afresh, decodes it
// by the same rules, and hands each record to `add` in file order, once `begin` has learned
// how many the list holds. A record is valid only during the call that hands it out.
// Answers false on every failure where loadDestinations gives an empty list, also when
// records were handed out before the failure was found: the caller then drops them.
bool readDestinations(const std::function<void(std::size_t count)>& begin,
                      const std::function<void(const SharedDestinationView&)>& add);

// The list that `bytes` hold, or absent when they are not such a list; then `failure`, when
// given, says why in one line (as JSONDecoder::decodeArrayOfStringPairs says it).
std::optional<std::vector<SharedDestination>> decodeDestinations(const platform::Data& bytes,
                                                                 std::string* failure = nullptr);

}  // namespace quelm::container
