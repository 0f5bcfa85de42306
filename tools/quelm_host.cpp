// quelm-host: plays the host application for trying the extension out. It keeps the
// heartbeat in the shared container fresh, writes destinations.json from its arguments,
// and takes up the hand-off requests that the extension leaves in "Handoff": on each
// hand-off signal on the session bus (and once at start) it reads every request file,
// prints it and then removes the file. A file that is no request is moved aside into
// "Handoff/Rejected/", never deleted.
//
// One host serves a container at a time: it holds an flock on a lock file there. A request
// is shown before its file is removed, so a host that dies in between shows it again at its
// next start: every request is shown at least once and none is lost.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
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
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "container/app_group.hpp"
#include "container/handoff_request.hpp"
#include "container/heartbeat.hpp"
#include "container/shared_destination.hpp"
#include "platform/atomic_write.hpp"
#include "platform/date.hpp"
#include "platform/file_manager.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/linux/group_container.hpp"
#include "platform/posix.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "support/command_line.hpp"
#include "support/extension_process.hpp"
#include "support/menu_tree.hpp"
#include "support/shared_container.hpp"

namespace {

using quelm::container::HandoffRequest;
using quelm::container::SharedDestination;
using quelm::platform::DirectoryHint;
using quelm::platform::isAtomicWriteTemporaryName;
using quelm::platform::URL;

constexpr std::string_view kUsage =
    "usage: quelm-host [--group GROUP] [--destination NAME]... [--json] [--once]\n"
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

constexpr std::string_view kBundleName = "QuelmFinderSync.appex";
// The lock file in the container; it holds the pid of the host that holds the lock.
constexpr std::string_view kLockEntry = "quelm-host.lock";

// The hand-off signal, as the extension posts it.
constexpr const char* kSignalPath = "/com/mirnovask/quelm";
constexpr const char* kSignalInterface = "com.mirnovask.quelm";
constexpr const char* kSignalMember = "handoff";

constexpr std::string_view kRequestSuffix = ".json";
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

using quelm::tools::Failure;
using quelm::tools::UsageError;

constexpr quelm::tools::OptionSpec kOptions[] = {
    {"group", true},
    {"destination", true},
    {"json", false},
    {"once", false},
};

struct Options {
  std::optional<std::string> group;
  std::vector<std::string> destinations;
  bool json = false;
  bool once = false;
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
        throw UsageError{"option '--destination': the name \"" +
                         quelm::tools::printableText(value) + "\" is not UTF-8"};
      }
      options.destinations.push_back(value);
    } else if (name == "json") {
      options.json = true;
    } else if (name == "once") {
      options.once = true;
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
  return quelm::tools::appGroupOfBundle(directory + "/" + std::string(kBundleName));
}

// Takes the lock on the container `container` (ending with "/") for the life of the
// process, and writes this process's pid into the lock file. Throws Failure naming the
// holder when another process holds it.
void lockContainer(const std::string& container) {
  const std::string path = container + std::string(kLockEntry);
  // Kept open, and so locked, until the process ends.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw Failure{"cannot open the lock file " + path + ": " + errnoText(errno)};
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) throw Failure{"cannot lock " + path + ": " + errnoText(error)};
    char text[32] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    long holder = 0;
    if (got > 0) std::from_chars(text, text + got, holder);
    throw Failure{"another quelm-host" +
                  (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
                  " serves " + container + "; it holds the lock on " + path};
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    report("cannot write the pid into " + path + ": " + errnoText(errno));
  }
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

// ---- Showing a request ----

// One request as read from its file.
struct Request {
  std::string file;  // the file's name in Handoff/
  std::string id;    // the "id" member as the file holds it
  HandoffRequest request;
};

// The name of the destination that `request` moves to, when destinations.json lists it.
const std::string* destinationName(const HandoffRequest& request,
                                   const std::vector<SharedDestination>& destinations) {
  if (!request.destinationID) return nullptr;
  const auto known =
      std::find_if(destinations.begin(), destinations.end(),
                   [&](const SharedDestination& d) { return d.id == *request.destinationID; });
  return known != destinations.end() ? &known->name : nullptr;
}

// The readable line of one request, every text that the file or the list holds quoted:
// `<id>: move to "Archive" (destination id "..."): "/a", "/b"`, or
// `<id>: sort with rules: "/a"`.
std::string readableLine(const Request& r, const std::vector<SharedDestination>& destinations) {
  using quelm::tools::jsonString;
  const HandoffRequest& request = r.request;
  // The id was read as a UUID: letters, digits and dashes.
  std::string line = r.id + ": ";
  if (!request.destinationID) {
    line += "sort with rules";
  } else {
    const std::string* name = destinationName(request, destinations);
    line += name != nullptr ? "move to " + jsonString(*name) : "move to an unknown destination";
    line += " (destination id " + jsonString(*request.destinationID) + ")";
  }
  line += ":";
  if (request.paths.empty()) line += " no paths";
  for (std::size_t i = 0; i < request.paths.size(); ++i) {
    line += i == 0 ? " " : ", ";
    line += jsonString(request.paths[i]);
  }
  return line;
}

// The JSON line of one request: the file's name, the request's own members, the
// destination's name when known, and the action. Absent when a text is not UTF-8.
std::optional<std::string> jsonLine(const Request& r,
                                    const std::vector<SharedDestination>& destinations) {
  const HandoffRequest& request = r.request;
  quelm::platform::JSONWriter json(/*escapeSolidus=*/false);
  json.beginObject();
  json.key("file");
  json.string(r.file);
  json.key("id");
  json.string(r.id);
  json.key("paths");
  json.beginArray();
  for (const std::string& path : request.paths) json.string(path);
  json.endArray();
  if (request.destinationID) {
    json.key("destinationID");
    json.string(*request.destinationID);
  }
  json.key("date");
  json.number(request.date);
  if (const std::string* name = destinationName(request, destinations)) {
    json.key("destinationName");
    json.string(*name);
  }
  json.key("action");
  json.string(request.destinationID ? "move" : "sort");
  json.endObject();
  if (json.failed()) return std::nullopt;
  return std::string(json.output());
}

// ---- Reading the hand-off directory ----

// A request file's name: "<something>.json", not hidden. Temporaries of atomic writes
// (".<name>.XXXXXX.tmp") never match.
bool isRequestFileName(std::string_view name) {
  return name.size() > kRequestSuffix.size() && name.ends_with(kRequestSuffix) &&
         name.front() != '.';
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
  if (fstat(fd, &status) != 0) {
    return {ReadResult::Kind::failed, {}, "cannot be examined: " + errnoText(errno)};
  }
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

// The "id" member of a request file that decodes, as the file holds it.
std::string idText(const std::string& bytes) {
  std::string id;
  quelm::platform::JSONDecoder::decodeObject(bytes, [&](const auto& object) {
    id = object.decodeString("id").value_or(std::string());
    return true;
  });
  return id;
}

// The host's work on one shared container.
class Host {
 public:
  Host(std::string container, bool json) : container_(std::move(container)), json_(json) {}

  const std::string& container() const { return container_; }
  std::string entryPath(std::string_view name) const { return container_ + std::string(name); }

  // Writes destinations.json for `names` atomically. Throws Failure.
  void writeDestinations(const std::vector<std::string>& names) const {
    const auto json = quelm::container::encodeDestinations(destinationsFor(names));
    if (!json) throw UsageError{"a destination name is not valid UTF-8"};
    const std::string path = entryPath(quelm::container::kDestinationsEntry);
    std::string why;
    if (!quelm::platform::writeDataAtomically(
            *json, URL::fileURL(path, DirectoryHint::notDirectory), &why)) {
      throw Failure{"cannot write " + path + ": " + why};
    }
  }

  // Writes the current time into the heartbeat atomically. A failure is reported once until
  // a write succeeds again; answers whether this write succeeded.
  bool writeHeartbeat() {
    const std::string bytes =
        quelm::container::heartbeatText(quelm::platform::Date::now().timeIntervalSince1970());
    const std::string path = entryPath(quelm::container::kHeartbeatEntry);
    std::string why;
    const bool written = quelm::platform::writeDataAtomically(
        bytes, URL::fileURL(path, DirectoryHint::notDirectory), &why);
    if (!written && !heartbeatFailing_) report("cannot write the heartbeat " + path + ": " + why);
    if (written && heartbeatFailing_) report("the heartbeat " + path + " is written again");
    heartbeatFailing_ = !written;
    return written;
  }

  // Takes up every request waiting in Handoff/: prints each, oldest first, and then removes
  // its file; moves aside what is no request, and removes the temporaries that killed
  // writers left. False when a request can be neither shown nor removed: it stays, and the
  // host must end rather than show it again and again.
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

    std::vector<Request> requests;
    for (const std::string& name : namesIn(directory, isRequestFileName)) {
      ReadResult read = readRequestFile(directory, name);
      if (read.kind == ReadResult::Kind::vanished) continue;
      if (read.kind == ReadResult::Kind::failed) {
        reject(directory, directoryPath, name, read.reason);
        continue;
      }
      // A name that is not UTF-8 cannot be shown as it is, and the extension never makes one.
      if (!quelm::platform::isValidUTF8(name)) {
        reject(directory, directoryPath, name, "its name is not UTF-8");
        continue;
      }
      std::optional<HandoffRequest> request = quelm::container::decodeHandoffRequest(read.bytes);
      if (!request) {
        reject(directory, directoryPath, name, "not a hand-off request");
        continue;
      }
      requests.push_back({name, idText(read.bytes), std::move(*request)});
    }
    // Oldest first; names are already in order, so requests of one date keep it.
    std::stable_sort(requests.begin(), requests.end(), [](const Request& a, const Request& b) {
      return a.request.date < b.request.date;
    });

    const auto destinations = readDestinations(
        URL::fileURL(entryPath(quelm::container::kDestinationsEntry), DirectoryHint::notDirectory));
    for (const Request& request : requests) {
      // Every text was checked for UTF-8 when read, so the JSON line is always made.
      const std::string line = json_ ? jsonLine(request, destinations).value_or("{}")
                                     : readableLine(request, destinations);
      if (!writeOut(STDOUT_FILENO, line + "\n")) {
        report("cannot write to standard output: " + errnoText(errno) + "; the requests stay in " +
               directoryPath);
        return false;
      }
      if (unlinkat(directory, request.file.c_str(), 0) != 0 && errno != ENOENT) {
        report("cannot remove " + directoryPath + "/" + request.file +
               " after showing it: " + errnoText(errno));
        return false;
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

  // Moves `name` into Rejected/ under its own name or, when a file there has that name, a
  // name that none has yet, and says so. What cannot be moved is left where it is, and
  // said once.
  void reject(int directory, const std::string& directoryPath, const std::string& name,
              const std::string& reason) {
    const std::string rejectedPath = directoryPath + "/" + std::string(kRejectedDirectory);
    const std::string rejected(kRejectedDirectory);
    const auto leave = [&](const std::string& why) {
      const int error = errno;
      reportOnce("reject " + name, directoryPath + "/" + name + ": " + reason + "; " + why + ": " +
                                       errnoText(error) + "; it is left where it is");
    };
    if (mkdirat(directory, rejected.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
      leave("cannot make " + rejectedPath);
      return;
    }
    for (int attempt = 0; attempt < kRejectedNameAttempts; ++attempt) {
      const std::string target = attempt == 0 ? name : name + "." + std::to_string(attempt);
      if (moveWithoutReplacing(directory, name, rejected + "/" + target)) {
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

  void reportOnce(const std::string& topic, const std::string& message) {
    if (reported_.insert(topic).second) report(message);
  }
  void forget(const std::string& topic) { reported_.erase(topic); }

  std::string container_;  // ends with "/"
  bool json_;
  bool heartbeatFailing_ = false;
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
    result = sd_bus_match_signal(server.bus.get(), &match, nullptr, kSignalPath, kSignalInterface,
                                 kSignalMember, onHandoffSignal, &server);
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

  if (!host.processHandoff()) return 1;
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

int run(const Options& options) {
  if (const auto warning = quelm::tools::ignoredDataHomeWarning()) report(*warning);
  const std::string group = options.group ? *options.group : defaultGroup();
  if (!quelm::platform::linux_host::isUsableAsDirectoryName(group)) {
    throw UsageError{"the group \"" + group + "\" cannot name a container"};
  }
  // The same place where the extension's container lookup finds the group's container.
  const std::optional<URL> container = quelm::platform::linux_host::groupContainerDirectory(group);
  if (!container) throw Failure{"neither XDG_DATA_HOME nor HOME is an absolute path"};
  if (!quelm::platform::createDirectoryAtURL(*container, /*withIntermediateDirectories=*/true)) {
    throw Failure{"cannot make the container " + container->path(false) + ": " + errnoText(errno)};
  }
  Host host(container->path(false), options.json);
  lockContainer(host.container());
  if (!options.destinations.empty()) host.writeDestinations(options.destinations);

  if (!options.once) return serve(host);
  report("serving " + host.container() + " for one pass");
  if (!host.writeHeartbeat()) return 1;
  return host.processHandoff() ? 0 : 1;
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
