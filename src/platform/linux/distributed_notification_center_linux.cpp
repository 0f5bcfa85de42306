// Distributed notifications as D-Bus signals on the session bus.
//
// A notification named "a.b.c.last" is the signal with path "/a/b/c", interface "a.b.c"
// and member "last", with no arguments, broadcast on the bus that DBUS_SESSION_BUS_ADDRESS
// names. Each post opens its own connection, flushes the signal out and closes again: posts
// are rare, and a connection kept between them would have to survive the bus going away.
//
// A post never holds its caller (the Finder, waiting for the action's answer) for longer
// than about a second: connecting, authenticating, saying hello, and handing the signal to
// the bus all run under one deadline, and a bus that does not answer in time, such as a
// stopped daemon whose socket still accepts, counts as unreachable. A notification that
// cannot be delivered is dropped, and the caller told why.
//
// sd-bus is loaded from libsystemd on the first post, not linked: only a hand-off posts,
// and the library, with the libraries that it brings along, would otherwise be loaded and
// take memory in every start of the extension, which mostly answers menus.

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/distributed_notification_center.hpp"
#include "platform/linux/notification_signal.hpp"

namespace quelm::platform {

std::optional<linux_host::SignalAddress> linux_host::signalAddressOf(std::string_view name) {
  const std::size_t lastDot = name.rfind('.');
  if (name.find('\0') != std::string_view::npos || lastDot == std::string_view::npos) {
    return std::nullopt;
  }
  SignalAddress address;
  address.interface = std::string(name.substr(0, lastDot));
  address.member = std::string(name.substr(lastDot + 1));
  address.path = "/" + address.interface;
  for (char& c : address.path) {
    if (c == '.') c = '/';
  }
  return address;
}

bool linux_host::isWellFormedBusAddress(std::string_view address) {
  bool any = false;
  while (!address.empty()) {
    const std::size_t end = std::min(address.find(';'), address.size());
    const std::string_view entry = address.substr(0, end);
    address.remove_prefix(std::min(end + 1, address.size()));
    if (entry.empty()) continue;
    const std::size_t colon = entry.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view pairs = entry.substr(colon + 1);
    while (!pairs.empty()) {
      const std::size_t comma = std::min(pairs.find(','), pairs.size());
      const std::string_view pair = pairs.substr(0, comma);
      pairs.remove_prefix(std::min(comma + 1, pairs.size()));
      const std::size_t equals = pair.find('=');
      if (equals == 0 || equals == std::string_view::npos) return false;
    }
    any = true;
  }
  return any;
}

std::string linux_host::malformedBusAddressText(std::string_view address) {
  return "DBUS_SESSION_BUS_ADDRESS \"" + std::string(address) + "\" is malformed";
}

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
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_wait) wait;
  decltype(&sd_bus_is_ready) isReady;
  decltype(&sd_bus_get_n_queued_write) queuedWrites;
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
      !resolve(library, "sd_bus_process", &bus.process) ||
      !resolve(library, "sd_bus_wait", &bus.wait) ||
      !resolve(library, "sd_bus_is_ready", &bus.isReady) ||
      !resolve(library, "sd_bus_get_n_queued_write", &bus.queuedWrites)) {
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

using linux_host::SignalAddress;

// The signal of `name`, or absent when the name maps to no valid D-Bus path, interface and
// member (no full stop, an empty element, a character D-Bus does not allow, an interface of
// one element or longer than D-Bus allows).
std::optional<SignalAddress> signalAddressForName(const SdBus& sd, std::string_view name) {
  std::optional<SignalAddress> address = linux_host::signalAddressOf(name);
  if (!address || sd.interfaceNameIsValid(address->interface.c_str()) <= 0 ||
      sd.memberNameIsValid(address->member.c_str()) <= 0 ||
      sd.objectPathIsValid(address->path.c_str()) <= 0) {
    return std::nullopt;
  }
  return address;
}

// How long a post may take in all.
constexpr std::uint64_t kPostDeadlineMicroseconds = 1000000;

std::uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

constexpr const char* kConnecting = "connecting to the session bus";

// Why a post failed: the step, and the error of sd-bus (a negative errno) when there is one.
struct PostFailure {
  const char* step;
  int error = 0;
};

// Sends the signal at `address` on the bus at `busAddress` and waits until it has been
// handed to the bus, for at most kPostDeadlineMicroseconds in all. Absent on success.
// sd-bus connects and authenticates without blocking and queues the signal meanwhile;
// what a blocking flush would wait for without bound is waited for here under the deadline.
std::optional<PostFailure> sendSignal(const SdBus& sd, const char* busAddress,
                                      const SignalAddress& address) {
  const std::uint64_t deadline = monotonicMicroseconds() + kPostDeadlineMicroseconds;
  sd_bus* bus = nullptr;
  int result = sd.create(&bus);
  if (result < 0) return PostFailure{"making a connection", result};
  // Closed, never flushed, whatever happens below: a flush could wait without bound.
  struct Closer {
    const SdBus& sd;
    sd_bus* bus;
    ~Closer() { sd.closeUnref(bus); }
  } closer{sd, bus};
  result = sd.setAddress(bus, busAddress);
  if (result >= 0) result = sd.setBusClient(bus, 1);
  if (result >= 0) result = sd.start(bus);
  if (result < 0) return PostFailure{kConnecting, result};

  sd_bus_message* signal = nullptr;
  result = sd.messageNewSignal(bus, &signal, address.path.c_str(), address.interface.c_str(),
                               address.member.c_str());
  if (result < 0) return PostFailure{"making the signal", result};
  result = sd.send(bus, signal, nullptr);
  sd.messageUnref(signal);
  if (result < 0) return PostFailure{"sending the signal", result};

  for (;;) {
    const int processed = sd.process(bus, nullptr);
    if (processed < 0) return PostFailure{"talking to the session bus", processed};
    std::uint64_t queued = 0;
    result = sd.queuedWrites(bus, &queued);
    if (result < 0) return PostFailure{"talking to the session bus", result};
    // Done once the connection is up and nothing waits to be written.
    if (queued == 0 && sd.isReady(bus) > 0) return std::nullopt;
    const std::uint64_t now = monotonicMicroseconds();
    if (now >= deadline) return PostFailure{"waiting for the session bus, which did not answer"};
    // More may be ready to process at once; only when nothing was, wait.
    if (processed > 0) continue;
    result = sd.wait(bus, deadline - now);
    if (result < 0) return PostFailure{"waiting for the session bus", result};
  }
}

}  // namespace

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  static DistributedNotificationCenter center;
  return center;
}

// A D-Bus signal always goes out at once, so `deliverImmediately` changes nothing here.
std::optional<std::string> DistributedNotificationCenter::postNotificationName(
    std::string_view name, bool /*deliverImmediately*/) {
  // The bus is looked for first, so that sd-bus is not loaded when there is none.
  const char* busAddress = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (busAddress == nullptr || *busAddress == '\0') {
    return "no session bus, as DBUS_SESSION_BUS_ADDRESS is not set";
  }
  // sd-bus skips what it cannot read in an address and then reports the connection as
  // refused; a malformed address is named as such instead.
  if (!linux_host::isWellFormedBusAddress(busAddress)) {
    return linux_host::malformedBusAddressText(busAddress);
  }
  const SdBus* sd = sdBus();
  if (sd == nullptr) {
    const char* why = dlerror();
    return std::string("libsystemd cannot be loaded: ") + (why != nullptr ? why : "unknown");
  }
  const std::optional<SignalAddress> address = signalAddressForName(*sd, name);
  if (!address) return "the name maps to no D-Bus signal";
  const std::optional<PostFailure> failure = sendSignal(*sd, busAddress, *address);
  if (!failure) return std::nullopt;
  if (failure->error == -EINVAL && failure->step == kConnecting) {
    return linux_host::malformedBusAddressText(busAddress);
  }
  std::string why = failure->step;
  if (failure->error != 0) why += std::string(": ") + strerror(-failure->error);
  return why;
}

}  // namespace quelm::platform
