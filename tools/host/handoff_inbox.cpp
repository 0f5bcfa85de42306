#include "host/handoff_inbox.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "container/app_group.hpp"
#include "container/heartbeat.hpp"
#include "platform/atomic_write.hpp"
#include "platform/data.hpp"
#include "platform/date.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_manager.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/posix.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace quelm::host {
namespace {

using container::HandoffRequest;
using container::SharedDestination;
using platform::FileDescriptor;
using platform::posix::WholeFileRead;

constexpr std::string_view kRequestSuffix = ".json";
constexpr std::string_view kRejectedDirectory = "Rejected";
constexpr int kRejectedNameAttempts = 1000;
// A temporary this old was left by a writer that died: a live one renames it at once.
constexpr time_t kAbandonedTemporaryAge = 60 * 60;
// The request's `date` counts from 2001-01-01, the heartbeat and the clock from 1970.
constexpr double kReferenceDateSince1970 = 978307200.0;

std::string errnoText(int error) { return strerror(error); }

// The path of the entry `name` of `container` (a directory path).
std::string entryPath(const std::string& container, std::string_view name) {
  return platform::posix::withoutTrailingSlashes(container) + "/" + std::string(name);
}

// A request file's name: "<something>.json", not hidden. Temporaries of atomic writes
// (".<name>.XXXXXX.tmp") never match.
bool isRequestFileName(std::string_view name) {
  return name.size() > kRequestSuffix.size() && name.ends_with(kRequestSuffix) &&
         name.front() != '.';
}

// The names in `directory` that `wanted` accepts, in order.
std::vector<std::string> namesIn(int directory, bool (*wanted)(std::string_view)) {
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

// Renames `from` to `to`, both in `directory`, failing with EEXIST when `to` exists.
bool moveWithoutReplacing(int directory, const std::string& from, const std::string& to) {
#ifdef __APPLE__
  return renameatx_np(directory, from.c_str(), directory, to.c_str(), RENAME_EXCL) == 0;
#else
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
#endif
}

// What reading one file of Handoff/ came to.
struct FileRead {
  enum class Kind { request, vanished, setAside, stays } kind;
  std::string reason;                                  // for `setAside` and `stays`
  std::optional<InboxRequest> request = std::nullopt;  // for `request`
};

// Why `paths` does not make a request, or absent when they do: a request hands over at
// least one item, each by its absolute path.
std::optional<std::string> pathsFault(const std::vector<std::string>& paths) {
  if (paths.empty()) return "no hand-off request: its paths are empty";
  for (const std::string& path : paths) {
    if (path.empty()) return "no hand-off request: one of its paths is empty";
    if (path.front() != '/') return "no hand-off request: one of its paths is not absolute";
  }
  return std::nullopt;
}

// The "id" member of a request file that decodes, as the file holds it.
std::string idText(const platform::Data& bytes) {
  std::string id;
  platform::JSONDecoder::decodeObject(bytes, [&](const platform::JSONKeyedContainer& object) {
    id = object.decodeString("id").value_or(std::string());
    return true;
  });
  return id;
}

FileRead readRequestFile(int directory, const std::string& name) {
  platform::Data bytes;
  const WholeFileRead read =
      platform::posix::readWholeFileAt(directory, name.c_str(), /*followLinks=*/false,
                                       platform::kMaxWholeFileBytes, platform::kDataPadding, bytes);
  switch (read.status) {
    case WholeFileRead::Status::read:
      break;
    case WholeFileRead::Status::notRegularFile:
      return {FileRead::Kind::setAside, "not a regular file"};
    case WholeFileRead::Status::tooLarge:
      return {FileRead::Kind::setAside, "larger than " +
                                            std::to_string(platform::kMaxWholeFileBytes >> 20) +
                                            " MiB, more than any request"};
    case WholeFileRead::Status::failed:
      if (read.error == ENOENT) return {FileRead::Kind::vanished, {}};
      if (read.error == ELOOP) return {FileRead::Kind::setAside, "a symbolic link"};
      // Anything else (EMFILE, ENFILE, ENOMEM, EIO, EACCES, ...) says nothing of the file.
      return {FileRead::Kind::stays, "cannot be read: " + errnoText(read.error)};
  }
  // A name that is not UTF-8 cannot be shown as it is, and the extension never makes one.
  if (!platform::isValidUTF8(name)) return {FileRead::Kind::setAside, "its name is not UTF-8"};
  std::optional<HandoffRequest> request = container::decodeHandoffRequest(bytes);
  if (!request) return {FileRead::Kind::setAside, "not a hand-off request"};
  if (const auto fault = pathsFault(request->paths)) {
    return {FileRead::Kind::setAside, *fault};
  }
  return {FileRead::Kind::request, {}, InboxRequest{name, idText(bytes), std::move(*request)}};
}

// Oldest first; names are already in order, so requests of one date keep it.
void sortOldestFirst(std::vector<InboxRequest>& requests) {
  std::stable_sort(
      requests.begin(), requests.end(),
      [](const InboxRequest& a, const InboxRequest& b) { return a.request.date < b.request.date; });
}

// ---- SHA-1 (FIPS 180-4), for the name-based UUIDs of destinations ----

std::array<std::uint8_t, 20> sha1(std::string_view message) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string padded(message);
  const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
  padded += static_cast<char>(0x80);
  while (padded.size() % 64 != 56) padded += '\0';
  for (int i = 7; i >= 0; --i) padded += static_cast<char>((bits >> (8 * i)) & 0xFF);
  const auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (std::size_t block = 0; block < padded.size(); block += 64) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
      w[t] = 0;
      for (int b = 0; b < 4; ++b) {
        w[t] = (w[t] << 8) | static_cast<std::uint8_t>(padded[block + 4 * t + b]);
      }
    }
    for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
      std::uint32_t f, k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const std::uint32_t next = rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = next;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::array<std::uint8_t, 20> digest;
  for (int i = 0; i < 20; ++i)
    digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

// Namespace of the name-based (version 5) UUIDs of destinations.
constexpr std::array<std::uint8_t, 16> kDestinationNamespace = {
    0x29, 0xA4, 0xD4, 0x63, 0x70, 0x78, 0x4D, 0x84, 0xBC, 0xC2, 0x4A, 0xF3, 0x2A, 0xAB, 0x55, 0x43};

// The RFC 4122 name-based UUID (version 5, SHA-1) of `name` in kDestinationNamespace, in
// the upper-case text form.
std::string nameBasedUUID(std::string_view name) {
  std::string input(kDestinationNamespace.begin(), kDestinationNamespace.end());
  input += name;
  std::array<std::uint8_t, 20> bytes = sha1(input);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);  // version 5
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// The name of the destination that `request` moves to, when `destinations` lists it.
const std::string* destinationName(const HandoffRequest& request,
                                   const std::vector<SharedDestination>& destinations) {
  if (!request.destinationID) return nullptr;
  const auto known =
      std::find_if(destinations.begin(), destinations.end(),
                   [&](const SharedDestination& d) { return d.id == *request.destinationID; });
  return known != destinations.end() ? &known->name : nullptr;
}

// "3 s", "4 min", "5 h" or "6 days": `seconds` rounded down in the largest unit that
// still gives two or more.
std::string duration(double seconds) {
  const double whole = std::floor(seconds);
  if (whole < 120) return std::to_string(static_cast<long long>(whole)) + " s";
  if (whole < 120 * 60) return std::to_string(static_cast<long long>(whole / 60)) + " min";
  if (whole < 48 * 3600) return std::to_string(static_cast<long long>(whole / 3600)) + " h";
  return std::to_string(static_cast<long long>(whole / 86400)) + " days";
}

// When the user chose, as an age at `now`: "chosen 3 s ago", or, for a date ahead of the
// clock, "dated 5 s ahead".
std::string age(double date, double now) {
  const double seconds = now - (date + kReferenceDateSince1970);
  if (!std::isfinite(seconds)) return "no readable date";
  if (seconds >= 0) return "chosen " + duration(seconds) + " ago";
  return "dated " + duration(-seconds) + " ahead";
}

}  // namespace

// ---- The inbox ----

HandoffInbox::HandoffInbox(const std::string& container, Report report)
    : directory_(entryPath(container, container::kHandoffEntry)),
      destinationsPath_(entryPath(container, container::kDestinationsEntry)),
      report_(std::move(report)) {}

HandoffInbox::Pass HandoffInbox::takeUp(const Show& show) {
  if (passing_) {
    passAgain_ = true;
    return Pass::done;
  }
  passing_ = true;
  Pass pass = Pass::done;
  do {
    passAgain_ = false;
    pass = onePass(show);
  } while (pass == Pass::done && passAgain_);
  passing_ = false;
  return pass;
}

HandoffInbox::Pass HandoffInbox::onePass(const Show& show) {
  const FileDescriptor directory(open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    const int error = errno;
    // No Handoff/ yet is the usual state before the first hand-off.
    if (error == ENOENT) return Pass::done;
    reportOnce("directory", "cannot read " + directory_ + ": " + errnoText(error));
    return Pass::unreadable;
  }
  forget("directory");
  removeAbandonedTemporaries(directory.get());

  std::vector<InboxRequest> requests;
  for (const std::string& name : namesIn(directory.get(), isRequestFileName)) {
    FileRead read = readRequestFile(directory.get(), name);
    switch (read.kind) {
      case FileRead::Kind::vanished:
        break;
      case FileRead::Kind::setAside:
        setAside(directory.get(), name, read.reason);
        break;
      case FileRead::Kind::stays:
        reportOnce("read " + name,
                   directory_ + "/" + name + " " + read.reason + "; it stays for the next pass");
        break;
      case FileRead::Kind::request:
        forget("read " + name);
        requests.push_back(std::move(*read.request));
        break;
    }
  }
  if (requests.empty()) return Pass::done;
  sortOldestFirst(requests);
  const std::vector<SharedDestination> destinations =
      readDestinations(destinationsPath_).value_or(std::vector<SharedDestination>{});
  for (const InboxRequest& request : requests) {
    if (!show(request, destinations)) return Pass::mustStop;
    if (unlinkat(directory.get(), request.file.c_str(), 0) != 0 && errno != ENOENT) {
      report_("cannot remove " + directory_ + "/" + request.file +
              " after showing it: " + errnoText(errno));
      return Pass::mustStop;
    }
  }
  return Pass::done;
}

std::vector<std::string> HandoffInbox::waitingRequests() const {
  std::vector<std::string> names;
  const FileDescriptor directory(open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return names;
  for (const std::string& name : namesIn(directory.get(), isRequestFileName)) {
    if (readRequestFile(directory.get(), name).kind == FileRead::Kind::request) {
      names.push_back(name);
    }
  }
  return names;
}

void HandoffInbox::removeAbandonedTemporaries(int directory) {
  const time_t now = time(nullptr);
  for (const std::string& name : namesIn(directory, platform::isAtomicWriteTemporaryName)) {
    struct stat status;
    if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || now - status.st_mtime < kAbandonedTemporaryAge) continue;
    if (unlinkat(directory, name.c_str(), 0) == 0) {
      report_("removed " + directory_ + "/" + name +
              ", a temporary that a writer left unfinished an hour ago or more");
    } else if (errno != ENOENT) {
      reportOnce("temporary " + name,
                 "cannot remove " + directory_ + "/" + name + ": " + errnoText(errno));
    }
  }
}

// Moves `name` into Rejected/ under its own name or, when a file there has that name, a
// name that none has yet, and says so. What cannot be moved is left where it is, and said
// once.
void HandoffInbox::setAside(int directory, const std::string& name, const std::string& reason) {
  const std::string rejectedPath = directory_ + "/" + std::string(kRejectedDirectory);
  const std::string rejected(kRejectedDirectory);
  const auto leave = [&](const std::string& why) {
    const int error = errno;
    reportOnce("reject " + name, directory_ + "/" + name + ": " + reason + "; " + why + ": " +
                                     errnoText(error) + "; it is left where it is");
  };
  if (mkdirat(directory, rejected.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    leave("cannot make " + rejectedPath);
    return;
  }
  for (int attempt = 0; attempt < kRejectedNameAttempts; ++attempt) {
    const std::string target = attempt == 0 ? name : name + "." + std::to_string(attempt);
    if (moveWithoutReplacing(directory, name, rejected + "/" + target)) {
      forget("reject " + name);
      report_(directory_ + "/" + name + ": " + reason + "; moved to " + rejectedPath + "/" +
              target);
      return;
    }
    if (errno == ENOENT) return;  // taken away meanwhile
    if (errno != EEXIST) break;
  }
  leave("cannot move it into " + rejectedPath);
}

void HandoffInbox::reportOnce(const std::string& topic, const std::string& message) {
  if (reported_.insert(topic).second) report_(message);
}

// ---- Showing a request ----

std::string readableLine(const InboxRequest& r, const std::vector<SharedDestination>& destinations,
                         double now) {
  const HandoffRequest& request = r.request;
  // The id was read as a UUID: letters, digits and dashes.
  std::string line = r.id + ": ";
  if (!request.destinationID) {
    line += "sort with rules";
  } else {
    const std::string* name = destinationName(request, destinations);
    line += name != nullptr ? "move to " + platform::quotedForTerminal(*name)
                            : "move to an unknown destination";
    line += " (destination id " + platform::quotedForTerminal(*request.destinationID) + ")";
  }
  line += ":";
  for (std::size_t i = 0; i < request.paths.size(); ++i) {
    line += i == 0 ? " " : ", ";
    line += platform::quotedForTerminal(request.paths[i]);
  }
  return line + " (" + age(request.date, now) + ")";
}

std::string jsonLine(const InboxRequest& r, const std::vector<SharedDestination>& destinations) {
  const HandoffRequest& request = r.request;
  platform::JSONWriter json(/*escapeSolidus=*/false);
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
  // Every text was checked for UTF-8 when read, so the writer cannot fail.
  return json.failed() ? std::string("{}") : std::string(json.output());
}

// ---- Destinations ----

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

bool isListOfTheTools(const std::vector<SharedDestination>& list) {
  if (list.empty()) return false;
  std::vector<std::string> names;
  for (const SharedDestination& destination : list) names.push_back(destination.name);
  const std::vector<SharedDestination> made = destinationsFor(names);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id != made[i].id) return false;
  }
  return true;
}

std::optional<std::vector<SharedDestination>> readDestinations(const std::string& path) {
  platform::Data bytes;
  const WholeFileRead read =
      platform::posix::readWholeFileAt(AT_FDCWD, path.c_str(), /*followLinks=*/true,
                                       platform::kMaxWholeFileBytes, platform::kDataPadding, bytes);
  if (read.status != WholeFileRead::Status::read) return std::nullopt;
  return container::decodeDestinations(bytes);
}

// ---- What a host writes ----

platform::AtomicWriteResult writeDestinations(const std::string& container,
                                              const std::vector<std::string>& names) {
  const std::optional<platform::Data> json = container::encodeDestinations(destinationsFor(names));
  if (!json) return {platform::AtomicWriteResult::Outcome::failed, "a name is not valid UTF-8"};
  return platform::writeDataAtomically(
      *json, platform::URL::fileURL(entryPath(container, container::kDestinationsEntry),
                                    platform::DirectoryHint::notDirectory));
}

Heartbeat::Heartbeat(const std::string& container, HandoffInbox::Report report)
    : path_(entryPath(container, container::kHeartbeatEntry)), report_(std::move(report)) {}

bool Heartbeat::write() {
  std::string text = container::heartbeatText(platform::Date::now().timeIntervalSince1970());
  const platform::AtomicWriteResult written = platform::writeDataAtomically(
      text, platform::URL::fileURL(path_, platform::DirectoryHint::notDirectory),
      platform::Durability::atomicOnly);
  if (!written && !failing_)
    report_("cannot write the heartbeat " + path_ + ": " + written.failure);
  if (written && failing_) report_("the heartbeat " + path_ + " is written again");
  failing_ = !written;
  if (written) written_ = std::move(text);
  return static_cast<bool>(written);
}

void Heartbeat::removeIfOwn() {
  if (written_.empty()) return;
  platform::Data bytes;
  const WholeFileRead read =
      platform::posix::readWholeFileAt(AT_FDCWD, path_.c_str(), /*followLinks=*/false,
                                       /*limit=*/4096, platform::kDataPadding, bytes);
  if (read.status == WholeFileRead::Status::read && bytes == written_) unlink(path_.c_str());
}

// ---- One host per container ----

namespace {

std::string lockPath(const std::string& container) { return entryPath(container, kLockEntry); }

// What to say of a lock that another process holds, read from its lock file `fd`.
std::string heldBy(int fd, const std::string& container, const std::string& path) {
  char text[32] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  long holder = 0;
  if (got > 0) std::from_chars(text, text + got, holder);
  return "another host" + (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
         " serves " + platform::posix::withoutTrailingSlashes(container) +
         "/; it holds the lock on " + path;
}

}  // namespace

ContainerLock::ContainerLock(const std::string& container) {
  const std::string path = lockPath(container);
  fd_ = FileDescriptor(
      open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!fd_.valid()) {
    refusal_ = "cannot open the lock file " + path + ": " + errnoText(errno);
    return;
  }
  if (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    refusal_ = error == EWOULDBLOCK ? heldBy(fd_.get(), container, path)
                                    : "cannot lock " + path + ": " + errnoText(error);
    return;
  }
  // The pid only names the holder to others: the lock holds whether or not it is written.
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd_.get(), 0) == 0 && pwrite(fd_.get(), pid.data(), pid.size(), 0) < 0) {
  }
}

std::optional<std::string> lockHolder(const std::string& container) {
  const std::string path = lockPath(container);
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;  // let go with the descriptor
  return heldBy(fd.get(), container, path);
}

}  // namespace quelm::host
