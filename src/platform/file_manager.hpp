// File-system services of NSFileManager, and whole-file reads and writes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data.hpp"
#include "platform/url.hpp"

namespace quelm::platform {

// containerURLForSecurityApplicationGroupIdentifier: the directory URL of the shared
// container of `groupIdentifier`, or absent when the signature does not grant the group
// or it cannot name a container. Creates nothing.
std::optional<URL> containerURLForSecurityApplicationGroupIdentifier(
    std::string_view groupIdentifier);

// The largest file that a whole-file read takes; a larger one fails the read.
inline constexpr std::size_t kMaxWholeFileBytes = std::size_t{64} << 20;

// String(contentsOf:encoding: .utf8): the whole file as text, a leading byte-order mark
// dropped. Absent when the file cannot be opened, is not a regular file (also through a
// link), is larger than kMaxWholeFileBytes or is not valid UTF-8; `failure`, when given,
// then says why, naming the path ("there is no P"). Never blocks on a FIFO.
std::optional<std::string> stringWithContentsOfURL(const URL& url, std::string* failure = nullptr);

// Data(contentsOf:options:) with no options: the whole file's bytes, read and refused as
// stringWithContentsOfURL reads them, whatever the bytes are.
std::optional<Data> dataWithContentsOfURL(const URL& url, std::string* failure = nullptr);

// The room, as capacity, that dataWithContentsOfURL leaves past the end of the bytes: the
// JSON reader parses bytes followed by such room where they stand, others through a copy
// (1.2 ms of the 15 ms of a menu of 100,000 destinations).
inline constexpr std::size_t kDataPadding = 64;

// createDirectoryAtURL:withIntermediateDirectories:attributes:error: with no attributes.
// Makes the directory (0700), and its missing parents when `withIntermediateDirectories`.
// True when it stands as a directory afterwards; otherwise false, with errno saying why.
bool createDirectoryAtURL(const URL& url, bool withIntermediateDirectories);

// How far an atomic write goes before it answers.
enum class Durability {
  flushed,     // file and directory reach the disk (F_FULLFSYNC on macOS): for requests
  atomicOnly,  // readers see the old file or the new one, but a crash may bring back the old
};

// What an atomic write did.
struct AtomicWriteResult {
  enum class Outcome {
    written,
    writtenDirectoryNotFlushed,  // in place, but the directory's flush failed (`flushed` only)
    failed,
  };
  Outcome outcome = Outcome::failed;
  std::string failure;  // for the last two: which step failed and why, naming no path

  // Whether the new file stands at the URL.
  bool inPlace() const { return outcome != Outcome::failed; }
  // Whether the write did all it was asked.
  explicit operator bool() const { return outcome == Outcome::written; }
};

// Data.write(to:options: .atomic): writes `data` through a new temporary file of mode 0600
// in the same directory (never matched by "*.json"), flushed as `durability` says, renamed
// over `url`. On failure the temporary is removed, and nothing else is changed.
[[nodiscard]] AtomicWriteResult writeDataAtomically(std::string_view data, const URL& url,
                                                    Durability durability = Durability::flushed);

}  // namespace quelm::platform
