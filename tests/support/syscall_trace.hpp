// System calls as `strace -f -y` records them, and what they show of an atomic write: a
// real observation of the order in which a program writes, flushes and renames.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quelm::testing {

// One system call of the trace: its name and its whole line, as `strace -f -y` writes it
// ("1234 fsync(4</path/of/the/file>) = 0").
struct SystemCall {
  std::string name;
  std::string line;
};

// The calls that atomicWriteOrder looks at, as strace's "-e" option takes them.
extern const char* const kAtomicWriteCalls;

// strace, when it is installed and may trace here.
std::optional<std::string> usableStrace();

std::vector<SystemCall> readSystemCallTrace(const std::filesystem::path& trace);

// The first argument of `call` is a descriptor of `path` (strace -y writes "N<path>").
bool isOn(const SystemCall& call, const std::string& path);

// fsync or fdatasync.
bool isFsync(const SystemCall& call);
// fcntl(F_FULLFSYNC), by macOS's number for it (51), which strace on Linux cannot name.
bool isFullFsync(const SystemCall& call);

// What a trace shows of the atomic write of the file `name` into `directory` (a canonical
// path): the temporary that was renamed into place, and whether the flushes that a crash
// needs came in their places. `isFlush` says which calls count as a flush.
struct AtomicWriteOrder {
  std::string temporary;               // its path; empty when no rename into `name` was traced
  bool written = false;                // the temporary was written before the rename
  bool flushedAfterLastWrite = false;  // ... and flushed after its last write
  bool directoryFlushedAfterRename = false;
};
AtomicWriteOrder atomicWriteOrder(const std::vector<SystemCall>& calls,
                                  const std::string& directory, const std::string& name,
                                  const std::function<bool(const SystemCall&)>& isFlush);

// The trace's lines, each cut to 300 characters, for a failure's message.
std::string shown(const std::vector<SystemCall>& calls);

}  // namespace quelm::testing
