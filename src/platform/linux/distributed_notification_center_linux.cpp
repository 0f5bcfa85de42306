// Distributed notifications as D-Bus signals on the session bus.
//
// A notification named "a.b.c.last" is the signal with path "/a/b/c", interface "a.b.c"
// and member "last", with no arguments, broadcast on the bus that DBUS_SESSION_BUS_ADDRESS
// names. Each post opens its own connection, flushes the signal out and closes again: posts
// are rare, and a connection kept between them would have to survive the bus going away.
//
// sd-bus is loaded from libsystemd on the first post, not linked: only a hand-off posts,
// and the library, with the libraries that it brings along, would otherwise be loaded and
// take memory in every start of the extension, which mostly answers menus.

#include <dlfcn.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "platform/distributed_notification_center.hpp"

namespace quelm::platform {

namespace {

// The sd-bus functions that a post uses. Only their types are taken from the header here;
// naming them in decltype does not link them.
struct SdBus {
  decltype(&sd_bus_interface_name_is_valid) interfaceNameIsValid;
  decltype(&sd_bus_member_name_is_valid) memberNameIsValid;
  decltype(&sd_bus_object_path_is_valid) objectPathIsValid;
  decltype(&sd_bus_new) create;
  decltype(&sd_bus_set_address) setAddress;
  decltype(&sd_bus_set_bus_client) setBusClient;
  decltype(&sd_bus_start) start;
  decltype(&sd_bus_close_unref) closeUnref;
  decltype(&sd_bus_message_new_signal) messageNewSignal;
  decltype(&sd_bus_send) send;
  decltype(&sd_bus_message_unref) messageUnref;
  decltype(&sd_bus_flush_close_unref) flushCloseUnref;
};

template <typename Function>
bool resolve(void* library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(library, name));
  return *function != nullptr;
}

// Loads libsystemd and finds the functions; absent when either fails. The library stays
// loaded for the life of the process.
std::optional<SdBus> loadSdBus() {
  void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  SdBus bus{};
  if (!resolve(library, "sd_bus_interface_name_is_valid", &bus.interfaceNameIsValid) ||
      !resolve(library, "sd_bus_member_name_is_valid", &bus.memberNameIsValid) ||
      !resolve(library, "sd_bus_object_path_is_valid", &bus.objectPathIsValid) ||
      !resolve(library, "sd_bus_new", &bus.create) ||
      !resolve(library, "sd_bus_set_address", &bus.setAddress) ||
      !resolve(library, "sd_bus_set_bus_client", &bus.setBusClient) ||
      !resolve(library, "sd_bus_start", &bus.start) ||
      !resolve(library, "sd_bus_close_unref", &bus.closeUnref) ||
      !resolve(library, "sd_bus_message_new_signal", &bus.messageNewSignal) ||
      !resolve(library, "sd_bus_send", &bus.send) ||
      !resolve(library, "sd_bus_message_unref", &bus.messageUnref) ||
      !resolve(library, "sd_bus_flush_close_unref", &bus.flushCloseUnref)) {
    return std::nullopt;
  }
  return bus;
}

// sd-bus once it has been loaded; it is never unloaded.
std::atomic<const SdBus*> loadedSdBus{nullptr};

// sd-bus, loaded on first use; null when libsystemd cannot be loaded now. A failure is not
// kept: a post that finds no free descriptor does not keep every later post from loading
// it. Two threads that load at once both get the one that was kept first.
const SdBus* sdBus() {
  if (const SdBus* loaded = loadedSdBus.load(std::memory_order_acquire)) return loaded;
  const std::optional<SdBus> fresh = loadSdBus();
  if (!fresh) return nullptr;
  const SdBus* made = new SdBus(*fresh);
  const SdBus* kept = nullptr;
  if (loadedSdBus.compare_exchange_strong(kept, made, std::memory_order_acq_rel)) return made;
  delete made;
  return kept;
}

// Where a notification name puts its signal.
struct SignalAddress {
  std::string path;
  std::string interface;
  std::string member;
};

// Maps "a.b.c.last" to its signal, or absent when the name maps to no valid D-Bus path,
// interface and member (no full stop, an empty element, a character D-Bus does not allow,
// an interface of one element or longer than D-Bus allows).
std::optional<SignalAddress> signalAddressForName(const SdBus& sd, std::string_view name) {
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
  if (sd.interfaceNameIsValid(address.interface.c_str()) <= 0 ||
      sd.memberNameIsValid(address.member.c_str()) <= 0 ||
      sd.objectPathIsValid(address.path.c_str()) <= 0) {
    return std::nullopt;
  }
  return address;
}

// A connection to the session bus at `busAddress`, or null when none can be reached.
sd_bus* openSessionBus(const SdBus& sd, const char* busAddress) {
  sd_bus* bus = nullptr;
  if (sd.create(&bus) < 0) return nullptr;
  if (sd.setAddress(bus, busAddress) < 0 || sd.setBusClient(bus, 1) < 0 || sd.start(bus) < 0) {
    sd.closeUnref(bus);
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
  // result, so every failure below just ends the post. The bus is looked for first, so that
  // sd-bus is not loaded when there is none.
  const char* busAddress = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (busAddress == nullptr || *busAddress == '\0') return;
  const SdBus* sd = sdBus();
  if (sd == nullptr) return;
  const std::optional<SignalAddress> address = signalAddressForName(*sd, name);
  if (!address) return;
  sd_bus* bus = openSessionBus(*sd, busAddress);
  if (bus == nullptr) return;
  sd_bus_message* signal = nullptr;
  if (sd->messageNewSignal(bus, &signal, address->path.c_str(), address->interface.c_str(),
                           address->member.c_str()) >= 0) {
    sd->send(bus, signal, nullptr);
    sd->messageUnref(signal);
  }
  // Waits until the signal has been handed to the bus, then closes the connection.
  sd->flushCloseUnref(bus);
}

}  // namespace quelm::platform
