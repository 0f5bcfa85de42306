// Where a distributed notification travels on Linux: one D-Bus signal on the session bus.
// The extension posts by this mapping, and a host listens by it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelm::platform::linux_host {

struct SignalAddress {
  std::string path;
  std::string interface;
  std::string member;
};

// The signal of the notification `name`: "a.b.c.last" is path "/a/b/c", interface "a.b.c"
// and member "last". Absent when `name` holds no full stop or a NUL. Whether D-Bus takes
// each part (no empty element, allowed characters, lengths) is the bus library's to say.
std::optional<SignalAddress> signalAddressOf(std::string_view name);

}  // namespace quelm::platform::linux_host
