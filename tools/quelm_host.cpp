// quelm-host: plays the host application for trying the extension out. It keeps the
// heartbeat in the shared container fresh, writes destinations.json from its arguments,
// and takes up the hand-off requests that the extension leaves in "Handoff" through the
// inbox that the macOS container app shares (host/handoff_inbox.hpp): on each hand-off
// signal on the session bus (and once at start) it prints every request and then removes
// its file. This file keeps what is quelm-host's own: the command line, the signals, the
// lock and the event loop.
//
// One host serves a container at a time: it holds an flock on a lock file there. A request
// is shown before its file is removed, so a host that dies in between shows it again at its
// next start: every request is shown at least once and none is lost.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/app_group.hpp"
#include "container/handoff_request.hpp"
#include "container/shared_destination.hpp"
#include "host/handoff_inbox.hpp"
#include "platform/date.hpp"
#include "platform/file_manager.hpp"
#include "platform/linux/group_container.hpp"
#include "platform/linux/notification_signal.hpp"
#include "platform/posix.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "support/command_line.hpp"
#include "support/extension_process.hpp"
#include "support/menu_tree.hpp"
#include "support/shared_container.hpp"

namespace {

using quelm::host::HandoffInbox;
using quelm::platform::AtomicWriteResult;
using quelm::platform::URL;
using quelm::tools::Failure;
using quelm::tools::UsageError;

constexpr std::string_view kUsage =
    "usage: quelm-host [--group GROUP] [--destination NAME]... [--json] [--once]\n"
    "                  [--parent PID]\n"
    "\n"
    "Plays the Quelm application for the Finder extension. In the shared container of\n"
    "GROUP it writes destinations.json from the NAMEs, keeps the heartbeat fresh, and on\n"
    "every hand-off signal on the session bus (and once at start) prints each request\n"
    "that the extension left in Handoff/, oldest first, and then removes its file. A host\n"
    "stopped or killed before it removes a file shows that request again when it next\n"
    "starts. Files that are no request are reported and moved into Handoff/Rejected/.\n"
    "Without a session bus it looks into Handoff/ every second instead. One host serves a\n"
    "container at a time. SIGINT, SIGTERM or SIGHUP ends it.\n"
    "\n"
    "  --group GROUP       the application group (default: the group that the\n"
    "                      QuelmFinderSync.appex beside quelm-host names)\n"
    "  --destination NAME  a destination to offer, in menu order; may be repeated. Each\n"
    "                      gets an id derived from its name, the same on every run.\n"
    "                      Without any, destinations.json is left as it is.\n"
    "  --json              one JSON object per request and line, for programs: \"file\",\n"
    "                      the request's \"id\", \"paths\", \"destinationID\" (when present)\n"
    "                      and \"date\", \"destinationName\" (when the destination is\n"
    "                      known) and \"action\" (\"sort\" or \"move\")\n"
    "  --once              one pass: write destinations.json and the heartbeat, take up\n"
    "                      the requests waiting in Handoff/, and exit\n"
    "  --parent PID        end when the process PID, which started quelm-host, ends,\n"
    "                      however it ends (for scripts; PID must be the parent)\n"
    "  -h, --help          print this help and exit\n"
    "      --version       print the version and exit\n"
    "\n"
    "A readable line is the request's id, what to do, and each path quoted as a JSON\n"
    "string:  <id>: move to \"Archive\" (destination id \"...\"): \"/a\", \"/b\"\n"
    "\n"
    "The container is $XDG_DATA_HOME/group-containers/GROUP/ ($HOME/.local/share when\n"
    "XDG_DATA_HOME is unset, empty or not absolute); it is made when missing.\n"
    "\n"
    "Exit status: 0 when stopped by a signal, or after the one pass of --once; 1 when it\n"
    "cannot serve (another host holds the container, or the container, its files or the\n"
    "output cannot be written); 2 when the command line is misused.\n";

constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
constexpr std::uint64_t kHeartbeatInterval = 5 * kMicrosecondsPerSecond;
// How often Handoff/ is looked into when no bus tells about new requests.
constexpr std::uint64_t kPollInterval = 1 * kMicrosecondsPerSecond;

constexpr quelm::tools::OptionSpec kOptions[] = {
    {"group", true}, {"destination", true}, {"json", false}, {"once", false}, {"parent", true},
};

struct Options {
  std::optional<std::string> group;
  std::vector<std::string> destinations;
  bool json = false;
  bool once = false;
  std::optional<pid_t> parent;
};

std::string errnoText(int error) { return strerror(error); }

// ---- Output that a stop signal can cut short ----

// SIGINT, SIGTERM and SIGHUP end the host. They are blocked, and taken from the event loop,
// everywhere except while the host writes its output: a write can wait for ever on a full
// pipe or a stopped terminal, and a stop signal then ends the process at once. That is safe
// at any moment: a request whose line was being written has not been removed yet and is
// shown again by the next host, and the kernel lets go of the container's lock.
sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

void endOnStopSignal(int) { _exit(0); }

void blockStopSignals() {
  struct sigaction action {};
  action.sa_handler = endOnStopSignal;
  sigfillset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  const sigset_t signals = stopSignals();
  sigprocmask(SIG_BLOCK, &signals, nullptr);
}

// Writes all of `bytes` to `fd`, with the stop signals let through. False, errno set, when a
// write fails.
bool writeOut(int fd, std::string_view bytes) {
  const sigset_t signals = stopSignals();
  sigset_t before;
  sigprocmask(SIG_UNBLOCK, &signals, &before);
  const bool written = quelm::platform::posix::writeAll(fd, bytes);
  const int error = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return written;
}

void report(std::string_view message) {
  writeOut(STDERR_FILENO, "quelm-host: " + std::string(message) + "\n");
}

Options readOptions(const quelm::tools::Arguments& arguments) {
  if (!arguments.operands.empty()) {
    throw UsageError{"unexpected argument '" + arguments.operands.front() + "'"};
  }
  Options options;
  for (const auto& [name, value] : arguments.options) {
    if (name == "group") {
      if (!quelm::platform::linux_host::isUsableAsDirectoryName(value)) {
        throw UsageError{"option '--group': " + quelm::tools::jsonString(value) +
                         " cannot name a container: it holds \"/\" or is \".\" or \"..\""};
      }
      options.group = value;
    } else if (name == "destination") {
      if (!quelm::platform::isValidUTF8(value)) {
        throw UsageError{"option '--destination': the name " +
                         quelm::platform::quotedForTerminal(value) + " is not UTF-8"};
      }
      options.destinations.push_back(value);
    } else if (name == "json") {
      options.json = true;
    } else if (name == "once") {
      options.once = true;
    } else if (name == "parent") {
      pid_t pid = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
      if (error != std::errc() || end != value.data() + value.size() || pid <= 0) {
        throw UsageError{"option '--parent': " + quelm::platform::quotedForTerminal(value) +
                         " is no process id"};
      }
      options.parent = pid;
    }
  }
  return options;
}

// ---- The group and its container ----

// The group that the extension built beside the tool uses.
std::string defaultGroup() {
  char path[PATH_MAX];
  if (realpath("/proc/self/exe", path) == nullptr) {
    return std::string(quelm::tools::kFallbackAppGroup);
  }
  std::string directory(path);
  directory.erase(directory.rfind('/'));
  return quelm::tools::appGroupOfBundle(directory + "/" + std::string(quelm::tools::kBundleName));
}

// ---- The host's work on one shared container ----

class Host {
 public:
  Host(std::string container, bool json)
      : container_(std::move(container)),
        json_(json),
        inbox_(container_, [](const std::string& message) { report(message); }),
        heartbeat_(container_, [](const std::string& message) { report(message); }) {}

  const std::string& container() const { return container_; }
  std::string entryPath(std::string_view name) const { return container_ + std::string(name); }

  // Writes destinations.json for `names` atomically and flushed. Throws Failure when it is
  // not written; a list that stands but whose directory was not flushed is only said.
  void writeDestinations(const std::vector<std::string>& names) const {
    const AtomicWriteResult written = quelm::host::writeDestinations(container_, names);
    const std::string path = entryPath(quelm::container::kDestinationsEntry);
    if (!written.inPlace()) throw Failure{"cannot write " + path + ": " + written.failure};
    if (!written) {
      report("wrote " + path +
             ", but a crash of the machine may still lose it: " + written.failure);
    }
  }

  bool writeHeartbeat() { return heartbeat_.write(); }

  // One pass over Handoff/: prints each request, oldest first, and then removes its file.
  HandoffInbox::Pass processHandoff() {
    return inbox_.takeUp([this](
                             const quelm::host::InboxRequest& request,
                             const std::vector<quelm::container::SharedDestination>& destinations) {
      const std::string line =
          json_ ? quelm::host::jsonLine(request, destinations)
                : quelm::host::readableLine(request, destinations,
                                            quelm::platform::Date::now().timeIntervalSince1970());
      if (writeOut(STDOUT_FILENO, line + "\n")) return true;
      report("cannot write to standard output: " + errnoText(errno) + "; the requests stay in " +
             inbox_.directoryPath());
      return false;
    });
  }

 private:
  std::string container_;  // ends with "/"
  bool json_;
  HandoffInbox inbox_;
  quelm::host::Heartbeat heartbeat_;
};

// ---- Serving ----

struct SdEventDeleter {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};
struct SdBusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SdSlotDeleter {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct SdSourceDeleter {
  void operator()(sd_event_source* source) const { sd_event_source_unref(source); }
};

struct Server {
  Host& host;
  std::unique_ptr<sd_event, SdEventDeleter> event;
  std::unique_ptr<sd_bus, SdBusDeleter> bus;
  std::unique_ptr<sd_bus_slot, SdSlotDeleter> handoffMatch;
  std::unique_ptr<sd_bus_slot, SdSlotDeleter> disconnectFilter;
  std::unique_ptr<sd_event_source, SdSourceDeleter> heartbeatTimer;
  std::unique_ptr<sd_event_source, SdSourceDeleter> pollTimer;

  // A pass that cannot read Handoff/ has said so, and the next one tries again.
  void processHandoff() {
    if (host.processHandoff() == HandoffInbox::Pass::mustStop) sd_event_exit(event.get(), 1);
  }
};

// A connection to the session bus that DBUS_SESSION_BUS_ADDRESS names, or null with
// `*why` set.
sd_bus* connectSessionBus(std::string* why) {
  const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    *why = "DBUS_SESSION_BUS_ADDRESS is not set";
    return nullptr;
  }
  if (!quelm::platform::linux_host::isWellFormedBusAddress(address)) {
    *why = quelm::platform::linux_host::malformedBusAddressText(address);
    return nullptr;
  }
  sd_bus* bus = nullptr;
  int result = sd_bus_new(&bus);
  if (result >= 0) result = sd_bus_set_address(bus, address);
  if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
  if (result >= 0) result = sd_bus_start(bus);
  if (result == -EINVAL) {
    *why = quelm::platform::linux_host::malformedBusAddressText(address);
    sd_bus_close_unref(bus);
    return nullptr;
  }
  if (result < 0) {
    *why = "cannot connect to " + std::string(address) + ": " + errnoText(-result);
    sd_bus_close_unref(bus);
    return nullptr;
  }
  return bus;
}

int onStopSignal(sd_event_source* source, const signalfd_siginfo*, void*) {
  return sd_event_exit(sd_event_source_get_event(source), 0);
}

// Sets the timer `source` to fire `interval` from now. From now, not from when it was due:
// after a stall (a stopped process, a suspended machine) the timer fires once, not once for
// every interval that the stall took.
int rearm(sd_event_source* source, std::uint64_t interval) {
  std::uint64_t now = 0;
  sd_event_now(sd_event_source_get_event(source), CLOCK_MONOTONIC, &now);
  sd_event_source_set_time(source, now + interval);
  return sd_event_source_set_enabled(source, SD_EVENT_ON);
}

int onHeartbeatTimer(sd_event_source* source, std::uint64_t, void* userdata) {
  static_cast<Server*>(userdata)->host.writeHeartbeat();
  return rearm(source, kHeartbeatInterval);
}

int onPollTimer(sd_event_source* source, std::uint64_t, void* userdata) {
  static_cast<Server*>(userdata)->processHandoff();
  return rearm(source, kPollInterval);
}

int onHandoffSignal(sd_bus_message*, void* userdata, sd_bus_error*) {
  static_cast<Server*>(userdata)->processHandoff();
  return 0;
}

// Looking into Handoff/ on a timer, for when no bus tells about new requests. Answers a
// negative errno value on failure.
int startPolling(Server& server) {
  std::uint64_t now = 0;
  sd_event_now(server.event.get(), CLOCK_MONOTONIC, &now);
  sd_event_source* source = nullptr;
  const int result = sd_event_add_time(server.event.get(), &source, CLOCK_MONOTONIC,
                                       now + kPollInterval, 0, onPollTimer, &server);
  if (result >= 0) server.pollTimer.reset(source);
  return result;
}

// The bus went away: from now on Handoff/ is looked into on a timer.
int onBusMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
  if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Disconnected") <= 0) {
    return 0;
  }
  auto* server = static_cast<Server*>(userdata);
  if (server->pollTimer) return 0;
  report("lost the session bus; looking into Handoff/ every second instead");
  if (const int result = startPolling(*server); result < 0) {
    report("cannot set up a timer: " + errnoText(-result));
    return sd_event_exit(server->event.get(), 1);
  }
  // Requests whose signal was lost with the bus.
  server->processHandoff();
  return 0;
}

int serve(Host& host) {
  Server server{host, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  sd_event* event = nullptr;
  int result = sd_event_new(&event);
  if (result < 0) throw Failure{"cannot make an event loop: " + errnoText(-result)};
  server.event.reset(event);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    result = sd_event_add_signal(event, nullptr, signal, onStopSignal, nullptr);
    if (result < 0) {
      throw Failure{"cannot watch for SIGINT, SIGTERM and SIGHUP: " + errnoText(-result)};
    }
  }

  // Subscribed before the first look into Handoff/, so that no request falls between.
  std::string why;
  server.bus.reset(connectSessionBus(&why));
  if (server.bus) {
    sd_bus_slot* match = nullptr;
    sd_bus_slot* filter = nullptr;
    // The signal by the mapping that the extension posts it by.
    const std::optional<quelm::platform::linux_host::SignalAddress> signal =
        quelm::platform::linux_host::signalAddressOf(quelm::container::kHandoffNotificationName);
    result = signal ? sd_bus_match_signal(server.bus.get(), &match, nullptr, signal->path.c_str(),
                                          signal->interface.c_str(), signal->member.c_str(),
                                          onHandoffSignal, &server)
                    : -EINVAL;
    if (result >= 0) {
      server.handoffMatch.reset(match);
      result = sd_bus_add_filter(server.bus.get(), &filter, onBusMessage, &server);
    }
    if (result >= 0) {
      server.disconnectFilter.reset(filter);
      result = sd_bus_attach_event(server.bus.get(), event, SD_EVENT_PRIORITY_NORMAL);
    }
    if (result < 0) {
      why = "cannot subscribe to the hand-off signal: " + errnoText(-result);
      server.disconnectFilter.reset();
      server.handoffMatch.reset();
      server.bus.reset();
    }
  }
  if (server.bus) {
    report("serving " + host.container() + "; waiting for hand-off signals on the session bus");
  } else {
    report("no session bus (" + why + "); serving " + host.container() +
           " and looking into Handoff/ every second instead");
    result = startPolling(server);
    if (result < 0) throw Failure{"cannot set up a timer: " + errnoText(-result)};
  }

  if (host.processHandoff() == HandoffInbox::Pass::mustStop) return 1;
  // The heartbeat tells that the host takes requests; it is written once it does.
  if (!host.writeHeartbeat()) return 1;
  std::uint64_t now = 0;
  sd_event_now(event, CLOCK_MONOTONIC, &now);
  sd_event_source* heartbeat = nullptr;
  result = sd_event_add_time(event, &heartbeat, CLOCK_MONOTONIC, now + kHeartbeatInterval, 0,
                             onHeartbeatTimer, &server);
  if (result < 0) throw Failure{"cannot set up a timer: " + errnoText(-result)};
  server.heartbeatTimer.reset(heartbeat);

  const int status = sd_event_loop(event);
  if (status < 0) throw Failure{"the event loop failed: " + errnoText(-status)};
  if (server.bus) sd_bus_detach_event(server.bus.get());
  return status;
}

// Has the kernel send SIGTERM, which ends the host as usual, when `parent` ends, however it
// ends: a script's host then never outlives the script. The kernel sends it when the thread
// that started quelm-host ends, which is the whole process for a single-threaded parent such
// as a shell. A parent that ended before the request shows in the check after it.
void endWithParent(pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    throw Failure{"cannot ask to end with the parent: " + errnoText(errno)};
  }
  if (getppid() != parent) {
    throw Failure{"the process " + std::to_string(parent) +
                  " given by --parent is not quelm-host's parent, or has ended"};
  }
}

int run(const Options& options) {
  if (options.parent) endWithParent(*options.parent);
  if (const auto warning = quelm::tools::ignoredDataHomeWarning()) report(*warning);
  const std::string group = options.group ? *options.group : defaultGroup();
  if (!quelm::platform::linux_host::isUsableAsDirectoryName(group)) {
    throw UsageError{"the group \"" + group + "\" cannot name a container"};
  }
  // The same place where the extension's container lookup finds the group's container.
  const std::optional<URL> container = quelm::platform::linux_host::groupContainerDirectory(group);
  if (!container) throw Failure{quelm::tools::whyNoDataDirectory()};
  if (!quelm::platform::createDirectoryAtURL(*container, /*withIntermediateDirectories=*/true)) {
    throw Failure{"cannot make the container " + container->path(false) + ": " + errnoText(errno)};
  }
  Host host(container->path(false), options.json);
  // Held until the process ends.
  const quelm::host::ContainerLock lock(host.container());
  if (lock.refusal()) throw Failure{*lock.refusal()};
  if (!options.destinations.empty()) host.writeDestinations(options.destinations);

  if (!options.once) return serve(host);
  report("serving " + host.container() + " for one pass");
  if (!host.writeHeartbeat()) return 1;
  // One pass is all there is: a Handoff/ that cannot be read fails it.
  return host.processHandoff() == HandoffInbox::Pass::done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must be a failure to report, not the end of the tool.
  signal(SIGPIPE, SIG_IGN);
  blockStopSignals();
  const quelm::tools::Tool tool{"quelm-host", QUELM_VERSION, kUsage, kOptions,
                                [](int fd, std::string_view bytes) { writeOut(fd, bytes); }};
  return quelm::tools::runTool(tool, argc, argv, [](const quelm::tools::Arguments& arguments) {
    return run(readOptions(arguments));
  });
}
