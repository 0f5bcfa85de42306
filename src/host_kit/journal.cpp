#include "host_kit/journal.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "platform/posix.hpp"
#include "platform/uuid.hpp"

namespace quelm::host_kit {
namespace {

constexpr const char* kJournal = "quelm-host.journal";
constexpr const char* kJournalTemporary = ".quelm-host.journal.tmp";
constexpr std::time_t kKeptFor = 24 * 60 * 60;
// A journal read at open is at most this large; a larger one is no journal of ours.
constexpr std::size_t kMaxJournalBytes = std::size_t{64} << 20;

constexpr std::string_view kGiven = "given";
constexpr std::string_view kDone = "done";

std::string lineFor(Journal::State state, const std::string& id, std::time_t when) {
  return std::string(state == Journal::State::done ? kDone : kGiven) + " " + id + " " +
         std::to_string(static_cast<long long>(when)) + "\n";
}

}  // namespace

bool flushToDisk(int fd) {
#ifdef F_FULLFSYNC
  if (fcntl(fd, F_FULLFSYNC) == 0) return true;
    // File systems without it (network volumes) flush as far as fsync goes.
#endif
  return fsync(fd) == 0;
}

Journal::Journal(int container) : container_(container) {
  // A journal that is missing, no file, or larger than any of ours reads as empty.
  std::string text;
  if (platform::posix::readWholeFileAt(container_, kJournal, /*followLinks=*/false,
                                       kMaxJournalBytes, 0, text)
          .status != platform::posix::WholeFileRead::Status::read) {
    text.clear();
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // cut short by a crash
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    ++lines_;
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view kind = line.substr(0, first);
    const std::string_view id = line.substr(first + 1, second - first - 1);
    long long when = 0;
    const std::string_view time = line.substr(second + 1);
    const auto parsed = std::from_chars(time.data(), time.data() + time.size(), when);
    if (parsed.ec != std::errc() || parsed.ptr != time.data() + time.size()) continue;
    if ((kind != kGiven && kind != kDone) || !platform::UUID::fromString(id)) continue;
    Entry& entry = entries_[std::string(id)];
    // Done stays done: a later "given" can only come from a copy of the file.
    if (entry.state != State::done) entry.state = kind == kDone ? State::done : State::given;
    entry.when = static_cast<std::time_t>(when);
  }
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

Journal::State Journal::stateOf(const std::string& id) const {
  const auto found = entries_.find(id);
  return found == entries_.end() ? State::unknown : found->second.state;
}

bool Journal::recordGiven(const std::string& id, std::string* why) {
  if (!append('g', id, why)) return false;
  entries_[id] = {State::given, std::time(nullptr)};
  return true;
}

bool Journal::recordDone(const std::string& id, std::string* why) {
  if (!append('d', id, why)) return false;
  entries_[id] = {State::done, std::time(nullptr)};
  return true;
}

bool Journal::append(char kind, const std::string& id, std::string* why) {
  if (fd_ < 0) {
    // Never through a link, and never waiting on a FIFO planted there.
    fd_ = openat(container_, kJournal,
                 O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                 S_IRUSR | S_IWUSR);
    if (fd_ < 0) {
      *why = std::string("cannot open the journal ") + kJournal + ": " + strerror(errno);
      return false;
    }
    struct stat status;
    if (fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
      *why = std::string("the journal ") + kJournal + " is not a file";
      ::close(fd_);
      fd_ = -1;
      return false;
    }
  }
  std::string line = lineFor(kind == 'd' ? State::done : State::given, id, std::time(nullptr));
  // A line that a crash or a failed write cut short is ended first, so that it does not
  // take this one with it.
  char last = '\n';
  struct stat end;
  if (fstat(fd_, &end) == 0 && end.st_size > 0 && pread(fd_, &last, 1, end.st_size - 1) == 1 &&
      last != '\n') {
    line.insert(line.begin(), '\n');
  }
  if (!platform::posix::writeAll(fd_, line) || !flushToDisk(fd_)) {
    *why = std::string("cannot write the journal ") + kJournal + ": " + strerror(errno);
    // A line cut short is skipped when the journal is read, and ended before the next.
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  ++lines_;
  return true;
}

void Journal::forgetOld(const std::function<bool(const std::string& id)>& stands, std::time_t now) {
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    if (now - entry->second.when > kKeptFor && !stands(entry->first)) {
      entry = entries_.erase(entry);
    } else {
      ++entry;
    }
  }
  if (lines_ > entries_.size()) rewrite();
}

// Writes the entries kept to a temporary beside the journal, flushed, and renames it over
// the journal. A failure leaves the old journal, which says no less.
bool Journal::rewrite() {
  std::string text;
  for (const auto& [id, entry] : entries_) text += lineFor(entry.state, id, entry.when);
  // Made afresh: what stands under the temporary's name (one a crash left, or anything
  // planted there) is removed, not written through.
  unlinkat(container_, kJournalTemporary, 0);
  const int fd = openat(container_, kJournalTemporary,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  const bool written = platform::posix::writeAll(fd, text) && flushToDisk(fd);
  ::close(fd);
  if (!written || renameat(container_, kJournalTemporary, container_, kJournal) != 0) {
    unlinkat(container_, kJournalTemporary, 0);
    return false;
  }
  flushToDisk(container_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  lines_ = entries_.size();
  return true;
}

}  // namespace quelm::host_kit
