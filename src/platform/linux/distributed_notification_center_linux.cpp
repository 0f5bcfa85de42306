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

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <time.h>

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

namespace {

using linux_host::SignalAddress;

// The signal of `name`, or absent when the name maps to no valid D-Bus path, interface and
// member (no full stop, an empty element, a character D-Bus does not allow, an interface of
// one element or longer than D-Bus allows).
std::optional<SignalAddress> signalAddressForName(std::string_view name) {
  std::optional<SignalAddress> address = linux_host::signalAddressOf(name);
  if (!address || sd_bus_interface_name_is_valid(address->interface.c_str()) <= 0 ||
      sd_bus_member_name_is_valid(address->member.c_str()) <= 0 ||
      sd_bus_object_path_is_valid(address->path.c_str()) <= 0) {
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

// Why a post failed: the step, and the error of sd-bus (a negative errno) when there is one.
struct PostFailure {
  std::string step;
  int error = 0;
};

// Sends the signal at `address` on the bus at `busAddress` and waits until it has been
// handed to the bus, for at most kPostDeadlineMicroseconds in all. Absent on success.
// sd-bus connects and authenticates without blocking and queues the signal meanwhile;
// what a blocking flush would wait for without bound is waited for here under the deadline.
std::optional<PostFailure> sendSignal(const char* busAddress, const SignalAddress& address) {
  const std::uint64_t deadline = monotonicMicroseconds() + kPostDeadlineMicroseconds;
  sd_bus* bus = nullptr;
  int result = sd_bus_new(&bus);
  if (result < 0) return PostFailure{"making a connection", result};
  // Closed, never flushed, whatever happens below: a flush could wait without bound.
  struct Closer {
    sd_bus* bus;
    ~Closer() { sd_bus_close_unref(bus); }
  } closer{bus};
  result = sd_bus_set_address(bus, busAddress);
  if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
  if (result >= 0) result = sd_bus_start(bus);
  // The address is named: sd-bus skips what it cannot read in one and then finds no bus.
  if (result < 0) {
    return PostFailure{"connecting to the session bus \"" + std::string(busAddress) + "\"", result};
  }

  sd_bus_message* signal = nullptr;
  result = sd_bus_message_new_signal(bus, &signal, address.path.c_str(), address.interface.c_str(),
                                     address.member.c_str());
  if (result < 0) return PostFailure{"making the signal", result};
  result = sd_bus_send(bus, signal, nullptr);
  sd_bus_message_unref(signal);
  if (result < 0) return PostFailure{"sending the signal", result};

  for (;;) {
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return PostFailure{"talking to the session bus", processed};
    std::uint64_t queued = 0;
    result = sd_bus_get_n_queued_write(bus, &queued);
    if (result < 0) return PostFailure{"talking to the session bus", result};
    // Done once the connection is up and nothing waits to be written.
    if (queued == 0 && sd_bus_is_ready(bus) > 0) return std::nullopt;
    const std::uint64_t now = monotonicMicroseconds();
    if (now >= deadline) return PostFailure{"waiting for the session bus, which did not answer"};
    // More may be ready to process at once; only when nothing was, wait.
    if (processed > 0) continue;
    result = sd_bus_wait(bus, deadline - now);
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
  const char* busAddress = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (busAddress == nullptr || *busAddress == '\0') {
    return "no session bus, as DBUS_SESSION_BUS_ADDRESS is not set";
  }
  const std::optional<SignalAddress> address = signalAddressForName(name);
  if (!address) return "the name maps to no D-Bus signal";
  const std::optional<PostFailure> failure = sendSignal(busAddress, *address);
  if (!failure) return std::nullopt;
  std::string why = failure->step;
  if (failure->error != 0) why += std::string(": ") + strerror(-failure->error);
  return why;
}

}  // namespace quelm::platform
