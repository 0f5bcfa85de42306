#include "support/dbus_session.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace quelm::testing {

namespace {

constexpr const char* kBusDriverName = "org.freedesktop.DBus";

std::string sessionConfig(const std::filesystem::path& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" +
         socket.string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Reads one line from `fd`, the daemon's printed address, within the generous deadline.
std::string readAddress(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerousDeadline;
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("dbus-daemon printed no address");
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[512];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("dbus-daemon ended before printing its address");
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

// A new client connection to the bus at `address`, or null.
sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_close_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

DBusSession::DBusSession() {
  const std::filesystem::path config = directory_.path() / "session.conf";
  writeFile(config, sessionConfig(directory_.path() / "bus"));

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const std::string configArgument = "--config-file=" + config.string();
  const std::string printArgument = "--print-address=" + std::to_string(pipeFds[1]);
  const char* const argv[] = {"dbus-daemon", configArgument.c_str(), "--nofork",
                              printArgument.c_str(), nullptr};

  // The daemon's own messages go to a log beside its socket, not into the test's output.
  const std::string logPath = (directory_.path() / "dbus-daemon.log").string();
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    throw std::runtime_error("cannot create " + logPath);
  }

  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    fcntl(pipeFds[1], F_SETFD, 0);  // the daemon writes its address here
    dup2(log, STDERR_FILENO);
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  close(pipeFds[1]);
  close(log);
  if (pid_ < 0) {
    close(pipeFds[0]);
    throw std::runtime_error("fork failed");
  }
  try {
    address_ = readAddress(pipeFds[0]);
  } catch (const std::runtime_error& failure) {
    close(pipeFds[0]);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error(std::string(failure.what()) + "; its log: " + readFile(logPath));
  }
  close(pipeFds[0]);
}

DBusSession::~DBusSession() {
  kill(pid_, SIGTERM);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::ostream& operator<<(std::ostream& out, const ReceivedSignal& signal) {
  return out << "{path " << signal.path << ", interface " << signal.interface << ", member "
             << signal.member << "}";
}

void sendSignal(const std::string& address, const ReceivedSignal& signal) {
  sd_bus* bus = connect(address);
  if (bus == nullptr) throw std::runtime_error("cannot connect to " + address);
  sd_bus_message* message = nullptr;
  int result = sd_bus_message_new_signal(bus, &message, signal.path.c_str(),
                                         signal.interface.c_str(), signal.member.c_str());
  if (result >= 0) {
    result = sd_bus_send(bus, message, nullptr);
    sd_bus_message_unref(message);
  }
  if (result >= 0) result = sd_bus_flush(bus);
  sd_bus_close_unref(bus);
  if (result < 0) throw std::runtime_error(std::string("cannot send signal: ") + strerror(-result));
}

DBusSignalListener::DBusSignalListener(const std::string& address) : address_(address) {
  bus_ = connect(address);
  if (bus_ == nullptr) throw std::runtime_error("cannot connect to " + address);
  // Synchronous: the daemon has the match once this returns.
  if (sd_bus_add_match(bus_, &match_, "type='signal'", &DBusSignalListener::onSignal, this) < 0) {
    sd_bus_close_unref(bus_);
    throw std::runtime_error("cannot subscribe to signals");
  }
}

DBusSignalListener::~DBusSignalListener() {
  sd_bus_slot_unref(match_);
  sd_bus_close_unref(bus_);
}

int DBusSignalListener::onSignal(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  auto* listener = static_cast<DBusSignalListener*>(userdata);
  const char* sender = sd_bus_message_get_sender(message);
  if (sender != nullptr && std::string_view(sender) == kBusDriverName) return 0;
  const char* path = sd_bus_message_get_path(message);
  const char* interface = sd_bus_message_get_interface(message);
  const char* member = sd_bus_message_get_member(message);
  listener->signals_.push_back(
      ReceivedSignal{path ? path : "", interface ? interface : "", member ? member : ""});
  return 0;
}

const std::vector<ReceivedSignal>& DBusSignalListener::waitForSignals(
    std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (signals_.size() < count) {
    const int processed = sd_bus_process(bus_, nullptr);
    if (processed < 0) {
      ADD_FAILURE() << "reading from the bus failed: " << strerror(-processed);
      break;
    }
    if (processed > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    sd_bus_wait(bus_, static_cast<uint64_t>(left.count()));
  }
  return signals_;
}

const ReceivedSignal& DBusSignalListener::sentinel() {
  static const ReceivedSignal signal{"/org/quelm/testing/Sentinel", "org.quelm.testing.Sentinel",
                                     "Sentinel"};
  return signal;
}

std::vector<ReceivedSignal> DBusSignalListener::signalsBeforeSentinel() {
  sendSignal(address_, sentinel());
  const auto deadline = std::chrono::steady_clock::now() + kGenerousDeadline;
  for (;;) {
    const auto found = std::find(signals_.begin(), signals_.end(), sentinel());
    if (found != signals_.end()) return std::vector<ReceivedSignal>(signals_.begin(), found);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    waitForSignals(signals_.size() + 1, left);
  }
  ADD_FAILURE() << "the sentinel signal never arrived";
  return signals_;
}

}  // namespace quelm::testing
