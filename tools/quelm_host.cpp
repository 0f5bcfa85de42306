// quelm-host: plays the host application for trying the extension out. It keeps the
// heartbeat in the shared container fresh, writes destinations.json from its arguments,
// and takes up the hand-off requests that the extension leaves in "Handoff": on each
// hand-off signal on the session bus (and once at start) it reads every request file,
// prints one line per request and removes the file. A file that is no request is moved
// aside into "Handoff/Rejected/", never deleted. Each request is claimed by renaming it
// before it is read, so that of several hosts on one container only one acts on it; and
// hidden temporaries that a killed writer left in "Handoff" are removed once an hour old.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "container/app_group.hpp"
#include "container/handoff_request.hpp"
#include "container/shared_destination.hpp"
#include "platform/atomic_write.hpp"
#include "platform/date.hpp"
#include "platform/file_manager.hpp"
#include "platform/linux/group_container.hpp"
#include "platform/property_list.hpp"
#include "platform/url.hpp"
#include "support/extension_process.hpp"

namespace {

using quelm::container::SharedDestination;
using quelm::platform::DirectoryHint;
using quelm::platform::isAtomicWriteTemporaryName;
using quelm::platform::URL;

constexpr std::string_view kUsage =
    "usage: quelm-host [--group GROUP] [--destination NAME]... [--once]\n"
    "\n"
    "Plays the Quelm application for the Finder extension. In the shared container of\n"
    "GROUP it writes destinations.json from the NAMEs, keeps the heartbeat fresh, and on\n"
    "every hand-off signal on the session bus (and once at start) prints each request\n"
    "that the extension left in Handoff/, one line per request, and removes its file.\n"
    "Files that are no request are reported and moved into Handoff/Rejected/. Without a\n"
    "session bus it looks into Handoff/ every second instead. SIGINT or SIGTERM ends it.\n"
    "\n"
    "  --group GROUP       the application group (default: the group that the\n"
    "                      QuelmFinderSync.appex beside quelm-host names)\n"
    "  --destination NAME  a destination to offer, in menu order; may be repeated. Each\n"
    "                      gets an id derived from its name, the same on every run.\n"
    "                      Without any, destinations.json is left as it is.\n"
    "  --once              one pass: write destinations.json and the heartbeat, take up\n"
    "                      the requests waiting in Handoff/, and exit\n"
    "\n"
    "The container is $XDG_DATA_HOME/group-containers/GROUP/ ($HOME/.local/share when\n"
    "XDG_DATA_HOME is unset, empty or not absolute); it is made when missing.\n";

// The group when no bundle stands beside the tool to name one.
constexpr std::string_view kFallbackGroup = "TEAMID0000.com.mirnovask.quelm";
constexpr std::string_view kBundleName = "QuelmFinderSync.appex";

// The hand-off signal, as the extension posts it.
constexpr const char* kSignalPath = "/com/mirnovask/quelm";
constexpr const char* kSignalInterface = "com.mirnovask.quelm";
constexpr const char* kSignalMember = "handoff";

constexpr std::string_view kRequestSuffix = ".json";
// A request claimed by a host is "." + its name + this: hidden, so no host's scan takes it.
constexpr std::string_view kClaimedSuffix = ".claimed";
// A temporary this old was left by a writer that died: a live one renames it at once.
constexpr time_t kAbandonedTemporaryAge = 60 * 60;
constexpr std::string_view kRejectedDirectory = "Rejected";
constexpr int kRejectedNameAttempts = 1000;

constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;
constexpr std::uint64_t kHeartbeatInterval = 5 * kMicrosecondsPerSecond;
// How often Handoff/ is looked into when no bus tells about new requests.
constexpr std::uint64_t kPollInterval = 1 * kMicrosecondsPerSecond;

// Namespace of the name-based (version 5) UUIDs of destinations.
constexpr std::array<std::uint8_t, 16> kDestinationNamespace = {
    0x29, 0xA4, 0xD4, 0x63, 0x70, 0x78, 0x4D, 0x84, 0xBC, 0xC2, 0x4A, 0xF3, 0x2A, 0xAB, 0x55, 0x43};

// The command line is not one that the tool knows; exit status 2.
struct UsageError {
  std::string message;
};

// A failure that ends the tool with one message; exit status 1.
struct Failure {
  std::string message;
};

struct Options {
  std::optional<std::string> group;
  std::vector<std::string> destinations;
  bool once = false;
  bool help = false;
};

void report(std::string_view message) { std::cerr << "quelm-host: " << message << std::endl; }

std::string errnoText(int error) { return strerror(error); }

Options parseCommandLine(int argc, char** argv) {
  static const option kOptions[] = {
      {"group", required_argument, nullptr, 'g'},
      {"destination", required_argument, nullptr, 'd'},
      {"once", no_argument, nullptr, 'o'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  opterr = 0;  // the messages below say what went wrong
  // "+": options stop at the first argument that is none; ":": a missing value is told
  // apart from an unknown option.
  for (int option; (option = getopt_long(argc, argv, "+:h", kOptions, nullptr)) != -1;) {
    switch (option) {
      case 'g':
        options.group = optarg;
        break;
      case 'd':
        options.destinations.emplace_back(optarg);
        break;
      case 'o':
        options.once = true;
        break;
      case 'h':
        options.help = true;
        break;
      case ':':
        throw UsageError{std::string(argv[optind - 1]) + " needs a value"};
      default:
        throw UsageError{"unknown option " + (optopt != 0
                                                  ? "-" + std::string(1, static_cast<char>(optopt))
                                                  : std::string(argv[optind - 1]))};
    }
  }
  if (optind < argc) throw UsageError{"unexpected argument " + std::string(argv[optind])};
  return options;
}

// ---- The group and its container ----

std::string executableDirectory() {
  char path[PATH_MAX];
  if (realpath("/proc/self/exe", path) == nullptr) return {};
  std::string directory(path);
  return directory.substr(0, directory.rfind('/'));
}

// The group that the extension built beside the tool uses: its Info dictionary's
// QuelmAppGroup text, or the extension's own default when the key holds no text.
// kFallbackGroup when no bundle stands there.
std::string defaultGroup() {
  const std::string directory = executableDirectory();
  if (directory.empty()) return std::string(kFallbackGroup);
  const URL info = URL::fileURL(directory + "/" + std::string(kBundleName) + "/Contents/Info.plist",
                                DirectoryHint::notDirectory);
  const auto bytes = quelm::platform::dataWithContentsOfURL(info);
  if (!bytes) return std::string(kFallbackGroup);
  const auto plist = quelm::platform::parsePropertyList(*bytes);
  if (!plist || plist->dictionary() == nullptr) return std::string(kFallbackGroup);
  const auto* value = plist->member(quelm::container::kAppGroupInfoKey);
  if (value != nullptr && value->text() != nullptr) return *value->text();
  return std::string(quelm::container::defaultAppGroupIdentifier);
}

// ---- Destinations ----

// The RFC 4122 name-based UUID (version 5, SHA-1) of `name` in kDestinationNamespace, in
// the upper-case text form.
std::string nameBasedUUID(std::string_view name) {
  uuid_t id;
  uuid_generate_sha1(id, kDestinationNamespace.data(), name.data(), name.size());
  char text[UUID_STR_LEN];
  uuid_unparse_upper(id, text);
  return text;
}

// One destination per name, in the given order. A destination's id depends on its name
// alone, so it stays the same from run to run and when the order changes; the second and
// later destinations of one name are told apart by their occurrence ("Archive" twice: the
// UUIDs of "Archive" and of "Archive\0" "1"). A name on a command line holds no NUL, so the
// two forms never meet.
std::vector<SharedDestination> destinationsFor(const std::vector<std::string>& names) {
  std::vector<SharedDestination> destinations;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto earlier = static_cast<std::size_t>(
        std::count(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]));
    std::string key = names[i];
    if (earlier > 0) key += std::string(1, '\0') + std::to_string(earlier);
    destinations.push_back({nameBasedUUID(key), names[i]});
  }
  return destinations;
}

// The list in destinations.json, read as the extension reads it; empty on any failure.
std::vector<SharedDestination> readDestinations(const URL& file) {
  const auto bytes = quelm::platform::dataWithContentsOfURL(file);
  if (!bytes) return {};
  return quelm::container::decodeDestinations(*bytes).value_or(std::vector<SharedDestination>{});
}

// ---- Reading the hand-off directory ----

// `text` on one line: control characters shown as escapes.
std::string oneLine(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The readable line of one request: `move to "Archive": /a, /b` or
// `sort with rules: /a, /b`.
std::string describe(const quelm::container::HandoffRequest& request,
                     const std::vector<SharedDestination>& destinations) {
  std::string line;
  if (!request.destinationID) {
    line = "sort with rules";
  } else {
    const auto known =
        std::find_if(destinations.begin(), destinations.end(),
                     [&](const SharedDestination& d) { return d.id == *request.destinationID; });
    if (known != destinations.end()) {
      line = "move to " + quelm::tools::jsonString(known->name);
    } else {
      line = "move to unknown destination id " + quelm::tools::jsonString(*request.destinationID);
    }
  }
  line += ":";
  if (request.paths.empty()) line += " (no paths)";
  for (std::size_t i = 0; i < request.paths.size(); ++i) {
    line += i == 0 ? " " : ", ";
    line += oneLine(request.paths[i]);
  }
  return line;
}

// A request file's name: "<something>.json", not hidden. Temporaries of atomic writes
// (".<name>.XXXXXX.tmp") never match.
bool isRequestFileName(std::string_view name) {
  return name.size() > kRequestSuffix.size() && name.ends_with(kRequestSuffix) &&
         name.front() != '.';
}

// The name under which a host holds request `name` while it acts on it.
std::string claimedName(std::string_view name) {
  return "." + std::string(name) + std::string(kClaimedSuffix);
}

// Closes a file descriptor when it goes.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { close(fd_); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

 private:
  int fd_;
};

struct ReadResult {
  enum class Kind { bytes, vanished, failed } kind;
  std::string bytes;   // for bytes
  std::string reason;  // for failed
};

// The whole content of the regular file `name` in `directory`. Never follows a symbolic
// link and never blocks on a FIFO.
ReadResult readRequestFile(int directory, const std::string& name) {
  const int fd = openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return {ReadResult::Kind::vanished, {}, {}};
    if (error == ELOOP) return {ReadResult::Kind::failed, {}, "a symbolic link"};
    return {ReadResult::Kind::failed, {}, "cannot be opened: " + errnoText(error)};
  }
  const ScopedFd closer(fd);
  struct stat status;
  if (fstat(fd, &status) != 0) return {ReadResult::Kind::failed, {}, errnoText(errno)};
  if (!S_ISREG(status.st_mode)) return {ReadResult::Kind::failed, {}, "not a regular file"};
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {ReadResult::Kind::failed, {}, "cannot be read: " + errnoText(errno)};
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return {ReadResult::Kind::bytes, std::move(bytes), {}};
}

// The host's work on one shared container.
class Host {
 public:
  explicit Host(std::string container) : container_(std::move(container)) {}

  const std::string& container() const { return container_; }
  std::string entryPath(std::string_view name) const { return container_ + std::string(name); }

  // Writes destinations.json for `names` atomically. Throws Failure.
  void writeDestinations(const std::vector<std::string>& names) const {
    const auto json = quelm::container::encodeDestinations(destinationsFor(names));
    if (!json) throw UsageError{"a destination name is not valid UTF-8"};
    const std::string path = entryPath(quelm::container::kDestinationsEntry);
    if (!quelm::platform::writeDataAtomically(*json,
                                              URL::fileURL(path, DirectoryHint::notDirectory))) {
      throw Failure{"cannot write " + path};
    }
  }

  // Writes the current time into the heartbeat atomically. A failure is reported once until
  // a write succeeds again; answers whether this write succeeded.
  bool writeHeartbeat() {
    const double now = quelm::platform::Date::now().timeIntervalSince1970();
    char text[64];
    const auto converted =
        std::to_chars(text, text + sizeof text - 1, now, std::chars_format::fixed, 3);
    *converted.ptr = '\n';
    const std::string_view bytes(text, static_cast<std::size_t>(converted.ptr + 1 - text));
    const std::string path = entryPath(quelm::container::kHeartbeatEntry);
    const bool written = quelm::platform::writeDataAtomically(
        bytes, URL::fileURL(path, DirectoryHint::notDirectory));
    if (!written && !heartbeatFailing_) report("cannot write the heartbeat " + path);
    if (written && heartbeatFailing_) report("the heartbeat " + path + " is written again");
    heartbeatFailing_ = !written;
    return written;
  }

  // Takes up every request waiting in Handoff/: claims each, prints it, oldest first, and
  // removes its file; moves aside what is no request. Removes the temporaries that killed
  // writers left. False when the output cannot be written: the requests not shown are put
  // back where they were.
  bool processHandoff() {
    const std::string directoryPath = entryPath(quelm::container::kHandoffEntry);
    const int directory = open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
      // No Handoff/ yet is the usual state before the first hand-off.
      const int error = errno;
      if (error != ENOENT)
        reportOnce("directory", "cannot open " + directoryPath + ": " + errnoText(error));
      return true;
    }
    forget("directory");
    const ScopedFd closer(directory);
    removeAbandonedTemporaries(directory, directoryPath);

    struct Pending {
      std::string name;
      std::string claimed;
      quelm::container::HandoffRequest request;
    };
    std::vector<Pending> pending;
    for (const std::string& name : namesIn(directory, isRequestFileName)) {
      if (stuck_.count(name) != 0) continue;
      // Claimed before anything else: the rename succeeds for one host alone, and no host's
      // scan takes up the claimed name.
      const std::string claimed = claimedName(name);
      if (!moveWithoutReplacing(directory, name, claimed)) {
        if (errno == ENOENT) continue;  // another host took it
        stuck(name, directoryPath + "/" + name + ": cannot claim it as " + claimed + ": " +
                        errnoText(errno));
        continue;
      }
      ReadResult read = readRequestFile(directory, claimed);
      if (read.kind == ReadResult::Kind::vanished) continue;
      if (read.kind == ReadResult::Kind::failed) {
        reject(directory, directoryPath, claimed, name, read.reason);
        continue;
      }
      std::optional<quelm::container::HandoffRequest> request =
          quelm::container::decodeHandoffRequest(read.bytes);
      if (!request) {
        reject(directory, directoryPath, claimed, name, "not a hand-off request");
        continue;
      }
      pending.push_back({name, claimed, std::move(*request)});
    }
    // Oldest first; names are already in order, so requests of one date keep it.
    std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
      return a.request.date < b.request.date;
    });

    const auto destinations = readDestinations(
        URL::fileURL(entryPath(quelm::container::kDestinationsEntry), DirectoryHint::notDirectory));
    for (auto p = pending.begin(); p != pending.end(); ++p) {
      std::cout << describe(p->request, destinations) << std::endl;
      if (!std::cout) {
        report("cannot write to standard output; the requests stay in " + directoryPath);
        for (; p != pending.end(); ++p) {
          if (!moveWithoutReplacing(directory, p->claimed, p->name)) {
            report("cannot put " + directoryPath + "/" + p->claimed + " back as " + p->name + ": " +
                   errnoText(errno));
          }
        }
        return false;
      }
      if (unlinkat(directory, p->claimed.c_str(), 0) != 0 && errno != ENOENT) {
        report("cannot remove " + directoryPath + "/" + p->claimed + " (" + errnoText(errno) +
               "); it will not be shown again");
      }
    }
    return true;
  }

 private:
  // The names in `directory` that `wanted` accepts, in order.
  static std::vector<std::string> namesIn(int directory, bool (*wanted)(std::string_view)) {
    std::vector<std::string> names;
    const int listed = dup(directory);
    if (listed < 0) return names;
    DIR* entries = fdopendir(listed);
    if (entries == nullptr) {
      close(listed);
      return names;
    }
    // The copy shares the directory's position with `directory`: from the start each time.
    rewinddir(entries);
    while (const dirent* entry = readdir(entries)) {
      if (wanted(entry->d_name)) names.emplace_back(entry->d_name);
    }
    closedir(entries);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Removes the atomic write's temporaries, regular files only, that are an hour old or
  // older, and says so.
  void removeAbandonedTemporaries(int directory, const std::string& directoryPath) {
    const time_t now = time(nullptr);
    for (const std::string& name : namesIn(directory, isAtomicWriteTemporaryName)) {
      struct stat status;
      if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(status.st_mode) || now - status.st_mtime < kAbandonedTemporaryAge) continue;
      if (unlinkat(directory, name.c_str(), 0) == 0) {
        report("removed " + directoryPath + "/" + name +
               ", a temporary that a writer left unfinished an hour ago or more");
      } else if (errno != ENOENT) {
        reportOnce("temporary " + name,
                   "cannot remove " + directoryPath + "/" + name + ": " + errnoText(errno));
      }
    }
  }

  // Moves `from`, the claimed request `name`, into Rejected/ under `name` or, when a file
  // there has that name, a name that none has yet, and says so. What cannot be moved is
  // put back as `name` and left alone.
  void reject(int directory, const std::string& directoryPath, const std::string& from,
              const std::string& name, const std::string& reason) {
    const std::string rejectedPath = directoryPath + "/" + std::string(kRejectedDirectory);
    const std::string rejected(kRejectedDirectory);
    // Puts the file back under its own name, and leaves it alone from now on.
    const auto leave = [&](const std::string& why) {
      const int error = errno;
      moveWithoutReplacing(directory, from, name);
      stuck(name,
            directoryPath + "/" + name + ": " + reason + "; " + why + ": " + errnoText(error));
    };
    if (mkdirat(directory, rejected.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
      leave("cannot make " + rejectedPath);
      return;
    }
    for (int attempt = 0; attempt < kRejectedNameAttempts; ++attempt) {
      const std::string target = attempt == 0 ? name : name + "." + std::to_string(attempt);
      const std::string to = rejected + "/" + target;
      if (moveWithoutReplacing(directory, from, to)) {
        report(directoryPath + "/" + name + ": " + reason + "; moved to " + rejectedPath + "/" +
               target);
        return;
      }
      if (errno == ENOENT) return;  // taken away meanwhile
      if (errno != EEXIST) break;
    }
    leave("cannot move it into " + rejectedPath);
  }

  // Renames `from` to `to`, both in `directory`, failing with EEXIST when `to` exists.
  static bool moveWithoutReplacing(int directory, const std::string& from, const std::string& to) {
    if (renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: a new link fails when the name is taken.
    if (linkat(directory, from.c_str(), directory, to.c_str(), 0) != 0) return false;
    if (unlinkat(directory, from.c_str(), 0) != 0) {
      const int error = errno;
      unlinkat(directory, to.c_str(), 0);
      errno = error;
      return false;
    }
    return true;
  }

  // A file that can be neither taken up nor moved aside: reported once, then left alone.
  void stuck(const std::string& name, const std::string& message) {
    report(message + "; it is left where it is");
    stuck_.insert(name);
  }

  void reportOnce(const std::string& topic, const std::string& message) {
    if (reported_.insert(topic).second) report(message);
  }
  void forget(const std::string& topic) { reported_.erase(topic); }

  std::string container_;  // ends with "/"
  bool heartbeatFailing_ = false;
  std::set<std::string> stuck_;     // names in Handoff/ that are left alone
  std::set<std::string> reported_;  // problems reported and not yet gone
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

  void processHandoff() {
    if (!host.processHandoff()) sd_event_exit(event.get(), 1);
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

int onHeartbeatTimer(sd_event_source* source, std::uint64_t usec, void* userdata) {
  static_cast<Server*>(userdata)->host.writeHeartbeat();
  sd_event_source_set_time(source, usec + kHeartbeatInterval);
  return sd_event_source_set_enabled(source, SD_EVENT_ON);
}

int onPollTimer(sd_event_source* source, std::uint64_t usec, void* userdata) {
  static_cast<Server*>(userdata)->processHandoff();
  sd_event_source_set_time(source, usec + kPollInterval);
  return sd_event_source_set_enabled(source, SD_EVENT_ON);
}

int onHandoffSignal(sd_bus_message*, void* userdata, sd_bus_error*) {
  static_cast<Server*>(userdata)->processHandoff();
  return 0;
}

// Looking into Handoff/ on a timer, for when no bus tells about new requests.
bool startPolling(Server& server) {
  std::uint64_t now = 0;
  sd_event_now(server.event.get(), CLOCK_MONOTONIC, &now);
  sd_event_source* source = nullptr;
  if (sd_event_add_time(server.event.get(), &source, CLOCK_MONOTONIC, now + kPollInterval, 0,
                        onPollTimer, &server) < 0) {
    return false;
  }
  server.pollTimer.reset(source);
  return true;
}

// The bus went away: from now on Handoff/ is looked into on a timer.
int onBusMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
  if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Disconnected") <= 0) {
    return 0;
  }
  auto* server = static_cast<Server*>(userdata);
  if (server->pollTimer) return 0;
  report("lost the session bus; looking into Handoff/ every second instead");
  if (!startPolling(*server)) {
    report("cannot set up a timer");
    return sd_event_exit(server->event.get(), 1);
  }
  // Requests whose signal was lost with the bus.
  server->processHandoff();
  return 0;
}

int serve(Host& host) {
  // SIGINT and SIGTERM arrive through the event loop, blocked everywhere else.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  Server server{host, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  sd_event* event = nullptr;
  if (sd_event_new(&event) < 0) throw Failure{"cannot make an event loop"};
  server.event.reset(event);
  if (sd_event_add_signal(event, nullptr, SIGINT, onStopSignal, nullptr) < 0 ||
      sd_event_add_signal(event, nullptr, SIGTERM, onStopSignal, nullptr) < 0) {
    throw Failure{"cannot watch for SIGINT and SIGTERM"};
  }

  // Subscribed before the first look into Handoff/, so that no request falls between.
  std::string why;
  server.bus.reset(connectSessionBus(&why));
  if (server.bus) {
    sd_bus_slot* match = nullptr;
    sd_bus_slot* filter = nullptr;
    int result = sd_bus_match_signal(server.bus.get(), &match, nullptr, kSignalPath,
                                     kSignalInterface, kSignalMember, onHandoffSignal, &server);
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
    if (!startPolling(server)) throw Failure{"cannot set up a timer"};
  }

  if (!host.processHandoff()) return 1;
  // The heartbeat tells that the host takes requests; it is written once it does.
  if (!host.writeHeartbeat()) return 1;
  std::uint64_t now = 0;
  sd_event_now(event, CLOCK_MONOTONIC, &now);
  sd_event_source* heartbeat = nullptr;
  if (sd_event_add_time(event, &heartbeat, CLOCK_MONOTONIC, now + kHeartbeatInterval, 0,
                        onHeartbeatTimer, &server) < 0) {
    throw Failure{"cannot set up a timer"};
  }
  server.heartbeatTimer.reset(heartbeat);

  const int status = sd_event_loop(event);
  if (status < 0) throw Failure{"the event loop failed: " + errnoText(-status)};
  if (server.bus) sd_bus_detach_event(server.bus.get());
  return status;
}

int run(const Options& options) {
  const std::string group = options.group ? *options.group : defaultGroup();
  if (!quelm::platform::linux_host::isUsableAsDirectoryName(group)) {
    throw UsageError{"the group \"" + group + "\" cannot name a container"};
  }
  // The same place where the extension's container lookup finds the group's container.
  const std::optional<URL> container = quelm::platform::linux_host::groupContainerDirectory(group);
  if (!container) throw Failure{"neither XDG_DATA_HOME nor HOME is an absolute path"};
  if (!quelm::platform::createDirectoryAtURL(*container, /*withIntermediateDirectories=*/true)) {
    throw Failure{"cannot make the container " + container->path(false)};
  }
  Host host(container->path(false));
  if (!options.destinations.empty()) host.writeDestinations(options.destinations);

  if (!options.once) return serve(host);
  if (!host.writeHeartbeat()) return 1;
  return host.processHandoff() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must be a failure to report, not the end of the tool.
  signal(SIGPIPE, SIG_IGN);
  try {
    const Options options = parseCommandLine(argc, argv);
    if (options.help) {
      std::cout << kUsage << std::flush;
      return 0;
    }
    return run(options);
  } catch (const UsageError& error) {
    std::cerr << "quelm-host: " << error.message << "\n" << kUsage;
    return 2;
  } catch (const Failure& failure) {
    report(failure.message);
    return 1;
  } catch (const std::exception& error) {
    report(error.what());
    return 1;
  }
}
