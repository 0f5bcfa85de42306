#include "host_kit/host.hpp"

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
#include <charconv>
#include <cmath>
#include <utility>

#include "container/app_group.hpp"
#include "container/heartbeat.hpp"
#include "platform/date.hpp"
#include "platform/file_manager.hpp"
#include "platform/posix.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace quelm::host_kit {
namespace {

using container::SharedDestination;
using platform::FileDescriptor;

constexpr const char* kRejected = "Rejected";
constexpr int kRejectedNameAttempts = 1000;
// A temporary this old was left by a writer that died: a live one renames it at once.
constexpr time_t kAbandonedTemporaryAge = 60 * 60;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string errnoText(int error) { return strerror(error); }

std::string quoted(std::string_view text) { return platform::quotedForTerminal(text); }

Host::Result failure(quelm_status status, std::string message) {
  return {status, std::move(message)};
}

// The names in the directory open as `directory`, in byte order.
std::vector<std::string> namesIn(int directory) {
  std::vector<std::string> names;
  const int listed = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return names;
  DIR* entries = fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return names;
  }
  while (const dirent* entry = readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(entries);
  std::sort(names.begin(), names.end());
  return names;
}

// Renames `from` in `fromDirectory` to `to` in `toDirectory`, failing with EEXIST when `to`
// exists.
bool moveWithoutReplacing(int fromDirectory, const std::string& from, int toDirectory,
                          const std::string& to) {
#ifdef __APPLE__
  return renameatx_np(fromDirectory, from.c_str(), toDirectory, to.c_str(), RENAME_EXCL) == 0;
#else
  if (renameat2(fromDirectory, from.c_str(), toDirectory, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: a new link fails when the name is taken.
  if (linkat(fromDirectory, from.c_str(), toDirectory, to.c_str(), 0) != 0) return false;
  if (unlinkat(fromDirectory, from.c_str(), 0) != 0) {
    const int error = errno;
    unlinkat(toDirectory, to.c_str(), 0);
    errno = error;
    return false;
  }
  return true;
#endif
}

// Reads the small file `name` of `directory` without following a link; absent when it
// cannot.
std::optional<std::string> readSmallFile(int directory, const char* name, std::size_t limit) {
  std::string bytes;
  const platform::posix::WholeFileRead read =
      platform::posix::readWholeFileAt(directory, name, /*followLinks=*/false, limit, 0, bytes);
  if (read.status != platform::posix::WholeFileRead::Status::read) return std::nullopt;
  return bytes;
}

// What a lock held by another process is said to be, from its lock file `fd`.
std::string heldBy(int fd, const std::string& container) {
  char text[32] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  long holder = 0;
  if (got > 0) std::from_chars(text, text + got, holder);
  return "another host" + (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
         " serves " + container + "; it holds the lock on " + container + kLockEntry;
}

}  // namespace

Host::Host(Report report) : report_(std::move(report)) {}

Host::~Host() { close(); }

Host::Result Host::open(const std::string& container) {
  Result opened = openContainer(container);
  if (!opened) {
    // A handle whose open failed serves nothing: every later call fails.
    lockFd_ = FileDescriptor();
    containerFd_ = FileDescriptor();
  }
  return opened;
}

Host::Result Host::openContainer(const std::string& container) {
  container_ = platform::posix::withoutTrailingSlashes(container) + "/";
  // The container itself may be a link (as the sandbox grants it); nothing inside it is
  // followed.
  containerFd_ = FileDescriptor(::open(container_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!containerFd_.valid()) {
    return failure(QUELM_ERROR_IO,
                   "cannot open the container " + container_ + ": " + errnoText(errno));
  }
  lockFd_ = FileDescriptor(openat(containerFd_.get(), kLockEntry,
                                  O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                  S_IRUSR | S_IWUSR));
  if (!lockFd_.valid()) {
    return failure(QUELM_ERROR_IO, std::string("cannot open the lock file ") + container_ +
                                       kLockEntry + ": " + errnoText(errno));
  }
  struct stat lockStatus;
  if (fstat(lockFd_.get(), &lockStatus) != 0 || !S_ISREG(lockStatus.st_mode)) {
    return failure(QUELM_ERROR_IO,
                   std::string("the lock file ") + container_ + kLockEntry + " is not a file");
  }
  if (flock(lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    Result result = error == EWOULDBLOCK
                        ? failure(QUELM_ERROR_BUSY, heldBy(lockFd_.get(), container_))
                        : failure(QUELM_ERROR_IO, std::string("cannot lock ") + container_ +
                                                      kLockEntry + ": " + errnoText(error));
    lockFd_ = FileDescriptor();
    return result;
  }
  // The pid only names the holder to others: the lock holds whether or not it is written.
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(lockFd_.get(), 0) == 0) {
    [[maybe_unused]] const ssize_t written = pwrite(lockFd_.get(), pid.data(), pid.size(), 0);
  }
  journal_ = std::make_unique<Journal>(containerFd_.get());
  FileDescriptor handoff;
  openHandoff(&handoff);
  forgetOldRecords(handoff.get());
  return {};
}

// Records of requests whose files are gone are kept a day, in case a crash of the machine
// brings a removed file back; then they go, at the open and once an hour while serving.
void Host::forgetOldRecords(int handoff) {
  const time_t now = time(nullptr);
  journal_->forgetOld(
      [&](const std::string& id) {
        return handoff >= 0 && identityOf(handoff, id + ".json").has_value();
      },
      now);
  lastForgetting_ = now;
}

void Host::close() {
  if (!containerFd_.valid()) return;
  if (!heartbeatText_.empty()) {
    const std::optional<std::string> standing =
        readSmallFile(containerFd_.get(), container::kHeartbeatEntry.data(), 4096);
    // Its own: the same text and the same file, for another host may write the same
    // millisecond.
    if (standing && *standing == heartbeatText_ &&
        identityOf(containerFd_.get(), container::kHeartbeatEntry.data()) == heartbeatFile_) {
      unlinkat(containerFd_.get(), container::kHeartbeatEntry.data(), 0);
    }
    heartbeatText_.clear();
    heartbeatFile_.reset();
  }
  journal_.reset();
  lockFd_ = FileDescriptor();
  containerFd_ = FileDescriptor();
}

// ---- What the app writes ----

Host::Result Host::serving() const {
  if (!containerFd_.valid()) return failure(QUELM_ERROR_ARGUMENT, "the container is not open");
  if (lockLost_) return checkLock();
  return {};
}

Host::Result Host::writeHeartbeat() {
  if (Result open = serving(); !open) return open;
  std::string text = container::heartbeatText(platform::Date::now().timeIntervalSince1970());
  // Atomic but not flushed: a liveness stamp rewritten every few seconds needs no flush.
  const platform::AtomicWriteResult written = platform::writeDataAtomically(
      text,
      platform::URL::fileURL(container_ + std::string(container::kHeartbeatEntry),
                             platform::DirectoryHint::notDirectory),
      platform::Durability::atomicOnly);
  if (!written) {
    const std::string message = "cannot write the heartbeat " + container_ +
                                std::string(container::kHeartbeatEntry) + ": " + written.failure;
    if (!heartbeatFailing_) report_(message);
    heartbeatFailing_ = true;
    return failure(QUELM_ERROR_IO, message);
  }
  if (heartbeatFailing_) report_("the heartbeat is written again");
  heartbeatFailing_ = false;
  heartbeatText_ = std::move(text);
  // Every atomic write makes a new file: this one is the host's own until another replaces it.
  heartbeatFile_ = identityOf(containerFd_.get(), container::kHeartbeatEntry.data());
  return {};
}

bool Host::heartbeatIsFresh() const {
  if (!containerFd_.valid()) return false;
  const std::optional<std::string> text =
      readSmallFile(containerFd_.get(), container::kHeartbeatEntry.data(), 4096);
  if (!text || !platform::isValidUTF8(*text)) return false;
  if (heartbeatFile_ &&
      identityOf(containerFd_.get(), container::kHeartbeatEntry.data()) == heartbeatFile_) {
    return false;
  }
  return container::isHeartbeatFresh(*text);
}

Host::Result Host::writeDestinations(const std::vector<SharedDestination>& destinations) {
  if (Result open = serving(); !open) return open;
  const std::optional<platform::Data> json = container::encodeDestinations(destinations);
  if (!json) return failure(QUELM_ERROR_ARGUMENT, "a destination's id or name is not UTF-8");
  const std::string path = container_ + std::string(container::kDestinationsEntry);
  const platform::AtomicWriteResult written = platform::writeDataAtomically(
      *json, platform::URL::fileURL(path, platform::DirectoryHint::notDirectory));
  if (!written.inPlace()) {
    return failure(QUELM_ERROR_IO, "cannot write " + path + ": " + written.failure);
  }
  if (!written)
    report_("wrote " + path + ", but a crash of the machine may still lose it: " + written.failure);
  return {};
}

std::vector<SharedDestination> Host::readDestinationList() const {
  platform::Data bytes;
  const platform::posix::WholeFileRead read = platform::posix::readWholeFileAt(
      containerFd_.get(), container::kDestinationsEntry.data(), /*followLinks=*/false,
      platform::kMaxWholeFileBytes, platform::kDataPadding, bytes);
  if (read.status != platform::posix::WholeFileRead::Status::read) return {};
  return container::decodeDestinations(bytes).value_or(std::vector<SharedDestination>{});
}

bool Host::destinationsAreDerived() const {
  if (!containerFd_.valid()) return false;
  struct stat status;
  if (fstatat(containerFd_.get(), container::kDestinationsEntry.data(), &status,
              AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  if (!S_ISREG(status.st_mode)) return false;
  const std::vector<SharedDestination> list = readDestinationList();
  if (list.empty()) return false;
  std::vector<std::string> names;
  for (const SharedDestination& destination : list) names.push_back(destination.name);
  return list == destinationsFor(names);
}

// ---- Taking up requests ----

std::string Host::inHandoff(const std::string& name) const {
  return container_ + "Handoff/" + quoted(name);
}

void Host::reportOnce(const std::string& topic, const std::string& line) {
  reportedThisLook_.insert(topic);
  if (reported_.insert(topic).second) report_(line);
}

Host::Result Host::checkLock() const {
  struct stat held;
  struct stat standing;
  if (fstat(lockFd_.get(), &held) == 0 &&
      fstatat(containerFd_.get(), kLockEntry, &standing, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == standing.st_dev && held.st_ino == standing.st_ino) {
    return {};
  }
  return failure(QUELM_ERROR_LOCK_LOST, std::string("the lock file ") + container_ + kLockEntry +
                                            " was removed or replaced: another host may serve "
                                            "the container now; stopping");
}

Host::Result Host::openHandoff(FileDescriptor* handoff) const {
  *handoff =
      FileDescriptor(openat(containerFd_.get(), container::kHandoffEntry.data(), kDirectoryFlags));
  if (handoff->valid()) return {};
  const int error = errno;
  // No Handoff/ yet is the usual state before the first hand-off.
  if (error == ENOENT) return {};
  struct stat status;
  const bool link = fstatat(containerFd_.get(), container::kHandoffEntry.data(), &status,
                            AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(status.st_mode);
  Result result =
      link || error == ENOTDIR || error == ELOOP
          ? failure(QUELM_ERROR_UNSAFE, container_ + "Handoff is " +
                                            (link ? "a symbolic link" : "not a directory") +
                                            "; it is not used, and no request is taken up")
          : failure(QUELM_ERROR_IO, "cannot read " + container_ + "Handoff/: " + errnoText(error));
  return result;
}

Host::Result Host::look() {
  waiting_.clear();
  nextWaiting_ = 0;
  destinationsRead_ = false;
  if (lockLost_) return checkLock();
  if (Result locked = checkLock(); !locked) {
    lockLost_ = true;
    report_(locked.message);
    return locked;
  }
  FileDescriptor handoff;
  if (Result opened = openHandoff(&handoff); !opened) {
    reportOnce("Handoff", opened.message);
    return opened;
  }
  reported_.erase("Handoff");
  if (!handoff.valid()) return {};
  reportedThisLook_.clear();
  removeAbandonedTemporaries(handoff.get());
  constexpr time_t kForgettingInterval = 60 * 60;
  if (time(nullptr) - lastForgetting_ >= kForgettingInterval) forgetOldRecords(handoff.get());

  std::map<std::string, FileIdentity> stuck;
  for (const std::string& name : namesIn(handoff.get())) {
    if (kindOfName(name) != NameKind::candidate) continue;
    // A file that could not be set aside is read again only once it has changed.
    if (const auto found = stuck_.find(name); found != stuck_.end()) {
      if (identityOf(handoff.get(), name) == found->second) {
        stuck.insert(*found);
        reportedThisLook_.insert("file " + name);
        continue;
      }
    }
    const RequestRead read = readRequestFile(handoff.get(), name);
    switch (read.kind) {
      case RequestRead::Kind::vanished:
        break;
      case RequestRead::Kind::stays:
        reportOnce("file " + name,
                   inHandoff(name) + " " + read.reason + "; it stays for the next look");
        break;
      case RequestRead::Kind::setAside:
        if (!moveAside(handoff.get(), name, read.reason)) {
          if (const auto identity = identityOf(handoff.get(), name)) stuck[name] = *identity;
        }
        break;
      case RequestRead::Kind::request: {
        const Request& request = *read.request;
        if (outstanding_.contains(request.id)) break;
        if (journal_->stateOf(request.id) == Journal::State::done) {
          // Handled before, and back: a crash of the machine undid its removal, or a copy.
          if (unlinkat(handoff.get(), name.c_str(), 0) == 0) {
            report_("removed " + inHandoff(name) + ", a request handled before");
          } else {
            reportOnce("file " + name, "cannot remove " + inHandoff(name) +
                                           ", a request handled before: " + errnoText(errno));
          }
          break;
        }
        waiting_.push_back({name, request.date});
        break;
      }
    }
  }
  stuck_ = std::move(stuck);
  // What is no longer there is forgotten, so that it is said again if it comes back.
  for (auto topic = reported_.begin(); topic != reported_.end();) {
    if (topic->starts_with("file ") && !reportedThisLook_.contains(*topic)) {
      topic = reported_.erase(topic);
    } else {
      ++topic;
    }
  }
  std::stable_sort(waiting_.begin(), waiting_.end(),
                   [](const Waiting& a, const Waiting& b) { return a.date < b.date; });
  return {};
}

Host::Result Host::next(std::unique_ptr<GivenRequest>* given) {
  given->reset();
  if (!containerFd_.valid()) return failure(QUELM_ERROR_ARGUMENT, "the container is not open");
  bool looked = false;
  for (;;) {
    if (nextWaiting_ >= waiting_.size()) {
      // One fresh look per call at most: what it finds is all there is now.
      if (looked) return failure(QUELM_NO_REQUEST, "");
      looked = true;
      if (Result result = look(); !result) return result;
      continue;
    }
    const std::string name = waiting_[nextWaiting_++].name;
    FileDescriptor handoff;
    if (!openHandoff(&handoff) || !handoff.valid()) continue;
    // Read again, one at a time: only one request is held at once.
    RequestRead read = readRequestFile(handoff.get(), name);
    if (read.kind == RequestRead::Kind::setAside) {
      moveAside(handoff.get(), name, read.reason);
      continue;
    }
    if (read.kind != RequestRead::Kind::request) continue;
    Request& request = *read.request;
    if (outstanding_.contains(request.id)) continue;
    const Journal::State state = journal_->stateOf(request.id);
    if (state == Journal::State::done) continue;
    std::string why;
    if (!journal_->recordGiven(request.id, &why)) {
      // The oldest request stays first: the next call tries it again.
      --nextWaiting_;
      Result result = failure(QUELM_ERROR_JOURNAL, why + "; " + inHandoff(name) +
                                                       " stays until the journal can be written");
      reportOnce("journal", result.message);
      return result;
    }
    reported_.erase("journal");
    if (!destinationsRead_) {
      destinations_ = readDestinationList();
      destinationsRead_ = true;
    }
    auto out = std::make_unique<GivenRequest>();
    out->redelivered = state == Journal::State::given;
    if (request.destinationID) {
      for (const SharedDestination& destination : destinations_) {
        if (destination.id == *request.destinationID) {
          out->destinationName = destination.name;
          break;
        }
      }
    }
    out->description = describe(request, out->destinationName, out->redelivered,
                                platform::Date::now().timeIntervalSince1970());
    outstanding_.insert(request.id);
    out->request = std::move(request);
    *given = std::move(out);
    return {};
  }
}

Host::Result Host::countWaiting(std::size_t* count) {
  *count = 0;
  if (!containerFd_.valid()) return failure(QUELM_ERROR_ARGUMENT, "the container is not open");
  FileDescriptor handoff;
  if (Result opened = openHandoff(&handoff); !opened || !handoff.valid()) return opened;
  for (const std::string& name : namesIn(handoff.get())) {
    if (kindOfName(name) != NameKind::candidate) continue;
    const RequestRead read = readRequestFile(handoff.get(), name);
    if (read.kind == RequestRead::Kind::request && !outstanding_.contains(read.request->id) &&
        journal_->stateOf(read.request->id) != Journal::State::done) {
      ++*count;
    }
  }
  return {};
}

Host::Result Host::handled(const Request& request) {
  if (!containerFd_.valid()) return failure(QUELM_ERROR_ARGUMENT, "the container is not open");
  FileDescriptor handoff(
      openat(containerFd_.get(), container::kHandoffEntry.data(), kDirectoryFlags));
  // Removed first, recorded done after: a request whose file stays is given again after a
  // restart, marked as given before, rather than lost.
  if (!handoff.valid() ||
      (unlinkat(handoff.get(), request.file.c_str(), 0) != 0 && errno != ENOENT)) {
    return failure(QUELM_ERROR_IO, "cannot remove " + inHandoff(request.file) +
                                       " after the app handled it: " + errnoText(errno));
  }
  flushToDisk(handoff.get());
  outstanding_.erase(request.id);
  std::string why;
  if (!journal_->recordDone(request.id, &why)) return failure(QUELM_ERROR_JOURNAL, why);
  return {};
}

Host::Result Host::setAside(const Request& request, const std::string& reason) {
  if (!containerFd_.valid()) return failure(QUELM_ERROR_ARGUMENT, "the container is not open");
  FileDescriptor handoff(
      openat(containerFd_.get(), container::kHandoffEntry.data(), kDirectoryFlags));
  if (!handoff.valid() || !moveAside(handoff.get(), request.file, reason)) {
    return failure(QUELM_ERROR_IO, "cannot set " + inHandoff(request.file) + " aside");
  }
  outstanding_.erase(request.id);
  std::string why;
  if (!journal_->recordDone(request.id, &why)) return failure(QUELM_ERROR_JOURNAL, why);
  return {};
}

void Host::removeAbandonedTemporaries(int handoff) {
  const time_t now = time(nullptr);
  for (const std::string& name : namesIn(handoff)) {
    if (kindOfName(name) != NameKind::temporary) continue;
    struct stat status;
    if (fstatat(handoff, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || now - status.st_mtime < kAbandonedTemporaryAge) continue;
    if (unlinkat(handoff, name.c_str(), 0) == 0) {
      report_("removed " + inHandoff(name) +
              ", a temporary that a writer left unfinished an hour ago or more");
    } else if (errno != ENOENT) {
      reportOnce("file " + name, "cannot remove " + inHandoff(name) + ": " + errnoText(errno));
    }
  }
}

bool Host::moveAside(int handoff, const std::string& name, const std::string& reason) {
  const auto leave = [&](const std::string& why) {
    reportOnce("file " + name,
               inHandoff(name) + ": " + reason + "; " + why + "; it is left where it is");
    return false;
  };
  if (mkdirat(handoff, kRejected, S_IRWXU) != 0 && errno != EEXIST) {
    return leave("cannot make " + container_ + "Handoff/Rejected/: " + errnoText(errno));
  }
  const FileDescriptor rejected(openat(handoff, kRejected, kDirectoryFlags));
  if (!rejected.valid()) {
    const int error = errno;
    return leave(error == ENOTDIR || error == ELOOP
                     ? container_ +
                           "Handoff/Rejected is a symbolic link or no directory, and is not used"
                     : "cannot open " + container_ + "Handoff/Rejected/: " + errnoText(error));
  }
  for (int attempt = 0; attempt < kRejectedNameAttempts; ++attempt) {
    const std::string target = attempt == 0 ? name : name + "." + std::to_string(attempt);
    if (moveWithoutReplacing(handoff, name, rejected.get(), target)) {
      reported_.erase("file " + name);
      report_(inHandoff(name) + ": " + reason + "; moved to " + container_ + "Handoff/Rejected/" +
              quoted(target));
      return true;
    }
    if (errno == ENOENT) return true;  // taken away meanwhile
    if (errno != EEXIST) break;
  }
  return leave("cannot move it into " + container_ + "Handoff/Rejected/: " + errnoText(errno));
}

// ---- Showing a request ----

namespace {

// "3 s", "4 min", "5 h" or "6 days": `seconds` (not negative) rounded down in the largest
// unit that still gives two or more; beyond a hundred thousand days, only that.
std::string duration(double seconds) {
  const double whole = std::floor(seconds);
  if (whole < 120) return std::to_string(static_cast<long long>(whole)) + " s";
  if (whole < 120 * 60) return std::to_string(static_cast<long long>(whole / 60)) + " min";
  if (whole < 48 * 3600) return std::to_string(static_cast<long long>(whole / 3600)) + " h";
  constexpr double kMostDays = 100000;
  if (whole / 86400 >= kMostDays) return "more than 100000 days";
  return std::to_string(static_cast<long long>(whole / 86400)) + " days";
}

}  // namespace

std::string ageText(double date, double now) {
  const double seconds = now - (date + platform::kTimeIntervalBetween1970AndReferenceDate);
  if (!std::isfinite(seconds)) return "no readable date";
  if (seconds >= 0) return "chosen " + duration(seconds) + " ago";
  return "dated " + duration(-seconds) + " ahead";
}

std::string describe(const Request& request, const std::optional<std::string>& destinationName,
                     bool redelivered, double now) {
  std::string line = request.id + ": ";
  if (!request.destinationID) {
    line += "sort with rules";
  } else {
    line += destinationName ? "move to " + quoted(*destinationName)
                            : std::string("move to an unknown destination");
    line += " (destination id " + quoted(*request.destinationID) + ")";
  }
  line += ":";
  for (std::size_t i = 0; i < request.pathCount(); ++i) {
    line += i == 0 ? " " : ", ";
    line += quoted(request.path(i));
  }
  line += " (" + ageText(request.date, now);
  if (redelivered) line += "; given before, to a host that ended: it may have been acted on";
  return line + ")";
}

std::vector<SharedDestination> destinationsFor(const std::vector<std::string>& names) {
  std::vector<SharedDestination> destinations;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto earlier = static_cast<std::size_t>(
        std::count(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]));
    destinations.push_back({destinationIDFor(names[i], earlier), names[i]});
  }
  return destinations;
}

}  // namespace quelm::host_kit
