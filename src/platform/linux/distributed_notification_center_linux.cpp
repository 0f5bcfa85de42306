// Distributed notifications as D-Bus signals on the session bus.
//
// A notification named "a.b.c.last" is the signal with path "/a/b/c", interface "a.b.c"
// and member "last", with no arguments, broadcast on the bus that DBUS_SESSION_BUS_ADDRESS
// names. Each post opens its own connection, flushes the signal out and closes again: posts
// are rare, and a connection kept between them would have to survive the bus going away.

#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/distributed_notification_center.hpp"

namespace quelm::platform {

namespace {

// Where a notification name puts its signal.
struct SignalAddress {
  std::string path;
  std::string interface;
  std::string member;
};

// Maps "a.b.c.last" to its signal, or absent when the name maps to no valid D-Bus path,
// interface and member (no full stop, an empty element, a character D-Bus does not allow,
// an interface of one element or longer than D-Bus allows).
std::optional<SignalAddress> signalAddressForName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::size_t lastDot = name.rfind('.');
  if (lastDot == std::string_view::npos) return std::nullopt;

  SignalAddress address;
  address.interface = std::string(name.substr(0, lastDot));
  address.member = std::string(name.substr(lastDot + 1));
  address.path = "/" + address.interface;
  for (char& c : address.path) {
    if (c == '.') c = '/';
  }
  if (sd_bus_interface_name_is_valid(address.interface.c_str()) <= 0 ||
      sd_bus_member_name_is_valid(address.member.c_str()) <= 0 ||
      sd_bus_object_path_is_valid(address.path.c_str()) <= 0) {
    return std::nullopt;
  }
  return address;
}

// A connection to the session bus, or null when none is named or none can be reached.
sd_bus* openSessionBus() {
  const char* busAddress = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (busAddress == nullptr || *busAddress == '\0') return nullptr;
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, busAddress) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_close_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  static DistributedNotificationCenter center;
  return center;
}

// A D-Bus signal always goes out at once, so `deliverImmediately` changes nothing here.
void DistributedNotificationCenter::postNotificationName(std::string_view name,
                                                         bool /*deliverImmediately*/) {
  // A notification that cannot be delivered is dropped without a trace: posting has no
  // result, so every failure below just ends the post.
  const std::optional<SignalAddress> address = signalAddressForName(name);
  if (!address) return;
  sd_bus* bus = openSessionBus();
  if (bus == nullptr) return;
  sd_bus_message* signal = nullptr;
  if (sd_bus_message_new_signal(bus, &signal, address->path.c_str(), address->interface.c_str(),
                                address->member.c_str()) >= 0) {
    sd_bus_send(bus, signal, nullptr);
    sd_bus_message_unref(signal);
  }
  // Waits until the signal has been handed to the bus, then closes the connection.
  sd_bus_flush_close_unref(bus);
}

}  // namespace quelm::platform
