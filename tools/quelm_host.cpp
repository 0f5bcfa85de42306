// quelm-host: plays the host application for trying the extension out, over the host kit
// (src/host_kit/), as the Quelm app does. It keeps the heartbeat in the shared container
// fresh, writes destinations.json from its arguments, and takes up the hand-off requests
// that the extension leaves in "Handoff": every second, and on each hand-off signal on the
// session bus, it prints every request and then reports it handled, which removes its file.
// This file keeps what is quelm-host's own: the command line, the signals, the output and
// the event loop.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
#include "host_kit/host.hpp"
#include "platform/date.hpp"
#include "platform/file_manager.hpp"
#include "platform/json_writer.hpp"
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
    "start, every second and on every hand-off signal on the session bus prints each\n"
    "request that the extension left in Handoff/, oldest first, and then removes its file.\n"
    "A host stopped or killed before it removes a file shows that request again when it\n"
    "next starts, marked as shown before. Files named *.json that are no request are\n"
    "reported and moved into Handoff/Rejected/. One host serves a container at a time.\n"
    "SIGINT, SIGTERM or SIGHUP ends it, and its heartbeat is removed.\n"
    "\n"
    "  --group GROUP       the application group (default: the group that the\n"
    "                      QuelmFinderSync.appex beside quelm-host names)\n"
    "  --destination NAME  a destination to offer, in menu order; may be repeated. Each\n"
    "                      gets an id derived from its name, the same on every run.\n"
    "                      Without any, destinations.json is left as it is.\n"
    "  --json              one JSON object per request and line, for programs: \"file\",\n"
    "                      the request's \"id\", \"paths\", \"destinationID\" (when present)\n"
    "                      and \"date\", \"destinationName\" (when the destination is\n"
    "                      known), \"action\" (\"sort\" or \"move\") and \"redelivered\"\n"
    "                      (true when the request was shown before by a host that ended\n"
    "                      before removing it: it may have been acted on)\n"
    "  --once              one pass: write destinations.json, take up the requests\n"
    "                      waiting in Handoff/, and exit; no heartbeat is written, so\n"
    "                      the menu does not offer its items for it\n"
    "  --parent PID        end when the process PID, which started quelm-host, ends,\n"
    "                      however it ends (for scripts; PID must be the parent)\n"
    "  -h, --help          print this help and exit\n"
    "      --version       print the version and exit\n"
    "\n"
    "A readable line is the request's id, what to do, and each path quoted as a JSON\n"
    "string, and its age:\n"
    "  <id>: move to \"Archive\" (destination id \"...\"): \"/a\", \"/b\" (chosen 3 s ago)\n"
    "\n"
    "The container is $XDG_DATA_HOME/group-containers/GROUP/ ($HOME/.local/share when\n"
    "XDG_DATA_HOME is unset, empty or not absolute); it is made when missing.\n"
    "\n"
    "Exit status: 0 when stopped by a signal, or after the one pass of --once; 1 when it\n"
    "cannot serve (another host holds the container, its lock file was removed or\n"
    "replaced, Handoff/ is a link, or the container, its files or the output cannot be\n"
    "written); 2 when the command line is misused.\n";

constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
constexpr std::uint64_t kHeartbeatInterval = 5 * kMicrosecondsPerSecond;
// How often Handoff/ is looked into, bus or not: a signal can be lost.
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

// ---- The heartbeat, removed however the host ends ----

// What the stop signal's handler needs to remove the host's heartbeat: the container, open,
// and the text last written. Both change only while the stop signals are blocked.
int heartbeatContainer = -1;
char heartbeatText[64];
std::size_t heartbeatLength = 0;
dev_t heartbeatDevice = 0;
ino_t heartbeatInode = 0;
constexpr const char* kHeartbeat = quelm::container::kHeartbeatEntry.data();

void rememberHeartbeat(const quelm::host_kit::Host& host) {
  const std::string& text = host.heartbeatWritten();
  heartbeatContainer = host.containerDescriptor();
  heartbeatLength = text.size() <= sizeof heartbeatText ? text.size() : 0;
  memcpy(heartbeatText, text.data(), heartbeatLength);
  heartbeatDevice = host.heartbeatFile() ? host.heartbeatFile()->device : 0;
  heartbeatInode = host.heartbeatFile() ? host.heartbeatFile()->inode : 0;
}

// Removes the heartbeat when it still holds what this host wrote, with async-signal-safe
// calls only.
void removeOwnHeartbeat() {
  if (heartbeatContainer < 0 || heartbeatLength == 0) return;
  const int fd = openat(heartbeatContainer, kHeartbeat, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  char standing[sizeof heartbeatText + 1];
  const ssize_t got = read(fd, standing, sizeof standing);
  close(fd);
  struct stat status;
  if (fstatat(heartbeatContainer, kHeartbeat, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      status.st_dev != heartbeatDevice || status.st_ino != heartbeatInode) {
    return;
  }
  if (got == static_cast<ssize_t>(heartbeatLength) &&
      memcmp(standing, heartbeatText, heartbeatLength) == 0) {
    unlinkat(heartbeatContainer, kHeartbeat, 0);
  }
}

// ---- Output that a stop signal can cut short ----

// SIGINT, SIGTERM and SIGHUP end the host. They are blocked, and taken from the event loop,
// everywhere except while the host writes its output: a write can wait for ever on a full
// pipe or a stopped terminal, and a stop signal then ends the process at once. That is safe
// at any moment: a request whose line was being written has not been removed yet and is
// shown again by the next host, the heartbeat is removed as on every end, and the kernel
// lets go of the container's lock.
sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

void endOnStopSignal(int) {
  removeOwnHeartbeat();
  _exit(0);
}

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

// The JSON line of one request: "file", the request's "id", "paths", "destinationID" (when
// present) and "date" as in the file, "destinationName" (when the list names the
// destination), "action" ("sort" or "move") and "redelivered".
std::string jsonLine(const quelm::host_kit::GivenRequest& given) {
  const quelm::host_kit::Request& request = given.request;
  quelm::platform::JSONWriter json(/*escapeSolidus=*/false);
  json.beginObject();
  json.key("file");
  json.string(request.file);
  json.key("id");
  json.string(request.id);
  json.key("paths");
  json.beginArray();
  for (std::size_t i = 0; i < request.pathCount(); ++i) json.string(request.path(i));
  json.endArray();
  if (request.destinationID) {
    json.key("destinationID");
    json.string(*request.destinationID);
  }
  json.key("date");
  json.number(request.date);
  if (given.destinationName) {
    json.key("destinationName");
    json.string(*given.destinationName);
  }
  json.key("action");
  json.string(request.destinationID ? "move" : "sort");
  json.key("redelivered");
  json.boolean(given.redelivered);
  json.endObject();
  // Every text was checked for UTF-8 when read, so the writer cannot fail.
  return json.failed() ? std::string("{}") : std::string(json.output());
}

class Host {
 public:
  // What a look into Handoff/ came to.
  enum class Look { done, again, mustStop };

  explicit Host(bool json) : json_(json), kit_([](const std::string& line) { report(line); }) {}

  quelm::host_kit::Host& kit() { return kit_; }
  const std::string& container() const { return kit_.containerPath(); }

  // Writes destinations.json for `names`, atomically and flushed. Throws Failure when it is
  // not written.
  void writeDestinations(const std::vector<std::string>& names) {
    const auto written = kit_.writeDestinations(quelm::host_kit::destinationsFor(names));
    if (!written) throw Failure{written.message};
  }

  bool writeHeartbeat() {
    const bool written = static_cast<bool>(kit_.writeHeartbeat());
    rememberHeartbeat(kit_);
    return written;
  }

  // Prints each waiting request, oldest first, and then has it removed. `again`: nothing
  // more can be taken up now, for a reason said once, and the next look tries again.
  Look takeUp() {
    for (;;) {
      std::unique_ptr<quelm::host_kit::GivenRequest> given;
      const quelm::host_kit::Host::Result next = kit_.next(&given);
      if (next.status == QUELM_NO_REQUEST) return Look::done;
      if (next.status == QUELM_ERROR_LOCK_LOST) return Look::mustStop;
      // What stops a look (a journal that cannot be written, a Handoff/ that cannot be read)
      // the kit has said; the next look tries again.
      if (!next) return Look::again;
      const std::string line = json_ ? jsonLine(*given) : given->description;
      if (!writeOut(STDOUT_FILENO, line + "\n")) {
        report("cannot write to standard output: " + errnoText(errno) + "; the requests stay in " +
               container() + "Handoff/");
        return Look::mustStop;
      }
      if (const auto handled = kit_.handled(given->request); !handled) {
        report(handled.message);
        return Look::mustStop;
      }
    }
  }

 private:
  bool json_;
  quelm::host_kit::Host kit_;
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

  // A look that cannot read Handoff/ has said so, and the next one tries again.
  void processHandoff() {
    if (host.takeUp() == Host::Look::mustStop) sd_event_exit(event.get(), 1);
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
  sd_bus* bus = nullptr;
  int result = sd_bus_new(&bus);
  if (result >= 0) result = sd_bus_set_address(bus, address);
  if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
  if (result >= 0) result = sd_bus_start(bus);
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

// Looking into Handoff/ on a timer. Answers a negative errno value on failure.
int startPolling(Server& server) {
  std::uint64_t now = 0;
  sd_event_now(server.event.get(), CLOCK_MONOTONIC, &now);
  sd_event_source* source = nullptr;
  const int result = sd_event_add_time(server.event.get(), &source, CLOCK_MONOTONIC,
                                       now + kPollInterval, 0, onPollTimer, &server);
  if (result >= 0) server.pollTimer.reset(source);
  return result;
}

// The bus went away: from now on only the timer says when to look into Handoff/.
int onBusMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
  if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Disconnected") <= 0) {
    return 0;
  }
  report("lost the session bus; looking into Handoff/ every second");
  // Requests whose signal was lost with the bus.
  static_cast<Server*>(userdata)->processHandoff();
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
    report("serving " + host.container() +
           "; looking into Handoff/ on each hand-off signal on the session bus and every second");
  } else {
    report("no session bus (" + why + "); serving " + host.container() +
           " and looking into Handoff/ every second");
  }
  result = startPolling(server);
  if (result < 0) throw Failure{"cannot set up a timer: " + errnoText(-result)};

  if (host.takeUp() == Host::Look::mustStop) return 1;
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
  Host host(options.json);
  // The lock is held until the host ends.
  if (const auto opened = host.kit().open(container->path(false)); !opened) {
    throw Failure{opened.message};
  }
  if (!options.destinations.empty()) host.writeDestinations(options.destinations);

  if (!options.once) return serve(host);
  report("serving " + host.container() + " for one pass");
  // One pass is all there is: a Handoff/ that cannot be read fails it.
  return host.takeUp() == Host::Look::done ? 0 : 1;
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
