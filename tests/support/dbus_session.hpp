// A private D-Bus session bus for tests, and a listener that records the signals on it.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace quelm::testing {

// How long a test waits for something that should happen at once. Only a fail-safe, so
// that a broken test ends instead of hanging; nothing is asserted about speed.
inline constexpr std::chrono::seconds kGenerousDeadline{60};

// Waits until `condition` holds, checking often, for at most kGenerousDeadline.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerousDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A dbus-daemon of its own, with its socket in a temporary directory, running until the
// object goes. Throws std::runtime_error when the daemon cannot be started.
class DBusSession {
 public:
  DBusSession();
  ~DBusSession();
  DBusSession(const DBusSession&) = delete;
  DBusSession& operator=(const DBusSession&) = delete;

  // The address to connect to, as DBUS_SESSION_BUS_ADDRESS holds it.
  const std::string& address() const { return address_; }

 private:
  TempDir directory_;
  pid_t pid_ = -1;
  std::string address_;
};

// One signal as a listener saw it.
struct ReceivedSignal {
  std::string path;
  std::string interface;
  std::string member;
  friend bool operator==(const ReceivedSignal&, const ReceivedSignal&) = default;
};
std::ostream& operator<<(std::ostream& out, const ReceivedSignal& signal);

// Sends `signal`, with no arguments, from a new connection to the bus at `address`, and
// waits until it is out. Throws std::runtime_error on failure.
void sendSignal(const std::string& address, const ReceivedSignal& signal);

// Records every signal broadcast on the bus at `address`, except those of the bus itself
// (such as NameAcquired). Subscribed once the constructor returns. Not thread-safe.
class DBusSignalListener {
 public:
  explicit DBusSignalListener(const std::string& address);
  ~DBusSignalListener();
  DBusSignalListener(const DBusSignalListener&) = delete;
  DBusSignalListener& operator=(const DBusSignalListener&) = delete;

  // Reads from the bus until at least `count` signals have arrived in all, or `timeout`
  // has passed; answers every signal received so far.
  const std::vector<ReceivedSignal>& waitForSignals(
      std::size_t count, std::chrono::milliseconds timeout = kGenerousDeadline);

  // Sends a sentinel signal from a new connection and reads until it arrives; answers the
  // signals that arrived before it. The daemon has routed whatever a connection closed
  // earlier had written before it even completes a later connection's handshake, so this
  // shows all that an earlier post sent, without waiting on a clock. Fails the test when
  // the sentinel does not arrive.
  std::vector<ReceivedSignal> signalsBeforeSentinel();

  static const ReceivedSignal& sentinel();

 private:
  static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error* error);

  std::string address_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* match_ = nullptr;
  std::vector<ReceivedSignal> signals_;
};

}  // namespace quelm::testing
