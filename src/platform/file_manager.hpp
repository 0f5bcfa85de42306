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

// Whole-file reads refuse a larger file, as a failed read: no entry that the extension
// reads comes near it (a list of 100,000 destinations takes some 10 MiB), while a file of
// any size, such as a sparse one of 100 GiB, could not be held.
inline constexpr std::size_t kMaxWholeFileBytes = std::size_t{64} << 20;

// String(contentsOf:encoding: .utf8): the whole file as text. Absent when the file cannot
// be opened, is not a regular file (a directory, FIFO, socket or device, also through a
// symbolic link), is larger than kMaxWholeFileBytes, or is not valid UTF-8. A leading
// byte-order mark is dropped. Never blocks on a FIFO.
std::optional<std::string> stringWithContentsOfURL(const URL& url);

// Data(contentsOf:options:) with no options: the whole file's bytes, with the same
// rules for what can be read as stringWithContentsOfURL.
std::optional<Data> dataWithContentsOfURL(const URL& url);

// The room that dataWithContentsOfURL leaves past the end of the bytes, as capacity: the
// JSON reader reads up to this far past the end of what it parses, and parses bytes that
// are followed by such room where they stand, others through a padded copy.
inline constexpr std::size_t kDataPadding = 64;

// createDirectoryAtURL:withIntermediateDirectories:attributes:error: with no attributes.
// Creates the directory (mode 0700), and its missing parents when
// `withIntermediateDirectories`. A directory that already exists is success; anything
// else that stands at the path, or any failure, answers false, with errno saying why.
bool createDirectoryAtURL(const URL& url, bool withIntermediateDirectories);

// How far an atomic write goes before it answers.
enum class Durability {
  // The file and then its directory are flushed to the disk itself (on macOS with
  // F_FULLFSYNC, which reaches past the drive's cache): the file survives a crash of the
  // machine once the write answers. For what must not be lost, such as a request.
  flushed,
  // Atomic only: readers find the whole old file or the whole new one, but a crash of the
  // machine may bring back the old one. For a liveness stamp rewritten every few seconds,
  // where a flush would only cost the drive.
  atomicOnly,
};

// What an atomic write did.
struct AtomicWriteResult {
  enum class Outcome {
    written,
    // The new file stands in place, but the directory's flush after the rename failed: a
    // crash of the machine may still lose it. Only a `flushed` write answers this.
    writtenDirectoryNotFlushed,
    failed,
  };
  Outcome outcome = Outcome::failed;
  // For the two last outcomes: which step failed and why, naming no path.
  std::string failure;

  // Whether the new file stands at the URL.
  bool inPlace() const { return outcome != Outcome::failed; }
  // Whether the write did all it was asked.
  explicit operator bool() const { return outcome == Outcome::written; }
};

// Data.write(to:options: .atomic): writes `data` so that a reader finds either the whole
// file or none. The bytes go to a new, uniquely named temporary file in the same directory
// (never matched by "*.json"), created exclusively with mode 0600, written in full, flushed
// when `durability` says so, and renamed over `url`; a `flushed` write then flushes the
// directory. On failure the temporary is removed, and the result says which step failed
// and why (as the error that Foundation throws does).
[[nodiscard]] AtomicWriteResult writeDataAtomically(std::string_view data, const URL& url,
                                                    Durability durability = Durability::flushed);

}  // namespace quelm::platform
