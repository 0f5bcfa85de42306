// One destination that the host application offers, and the list of them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quelm::container {

struct SharedDestination {
  std::string id;    // handed on as a hand-off request's destinationID
  std::string name;  // shown in the destination's menu item

  // Equal when the ids are canonically equivalent and then the names are too.
  friend bool operator==(const SharedDestination& a, const SharedDestination& b);
};

// The destination list in destinations.json, in file order; an empty list on every
// failure (no container, no file, not a JSON array of objects each with the string
// members "id" and "name").
std::vector<SharedDestination> loadDestinations();

}  // namespace quelm::container

// Consistent with ==: the hash of id, then of name, fed into one hasher.
template <>
struct std::hash<quelm::container::SharedDestination> {
  std::size_t operator()(const quelm::container::SharedDestination& destination) const noexcept;
};
