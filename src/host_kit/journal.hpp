// The host's journal of requests given to the app: the file quelm-host.journal in the
// container, lines "given <id> <time>" and "done <id> <time>" appended and flushed, so that a
// host that starts again after a crash knows which requests it gave before (they may have
// been acted on) and which the app reported handled (they are not given again).
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <string>

namespace quelm::host_kit {

class Journal {
 public:
  enum class State { unknown, given, done };

  // The journal of the container open as `container`; reads what it holds. A missing
  // journal is empty; a line that is not whole (cut short by a crash) is skipped.
  explicit Journal(int container);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  State stateOf(const std::string& id) const;

  // Records `id` given, or done, and flushes the journal to the disk before it answers.
  // False, with `*why` set, when it cannot.
  bool recordGiven(const std::string& id, std::string* why);
  bool recordDone(const std::string& id, std::string* why);

  // Forgets every id whose last record is older than a day and for which `stands` answers
  // false (its file is gone), and rewrites the journal when that makes it smaller. Records
  // of an id whose file still stands are kept, whatever their age.
  void forgetOld(const std::function<bool(const std::string& id)>& stands, std::time_t now);

 private:
  bool append(char kind, const std::string& id, std::string* why);
  bool rewrite();

  int container_;
  int fd_ = -1;  // open for appending once the first record is made
  struct Entry {
    State state;
    std::time_t when;
  };
  std::map<std::string, Entry> entries_;
  std::size_t lines_ = 0;  // lines in the file
};

// Flushes `fd` to the disk itself (F_FULLFSYNC on macOS, where fsync stops at the drive's
// cache).
bool flushToDisk(int fd);

}  // namespace quelm::host_kit
