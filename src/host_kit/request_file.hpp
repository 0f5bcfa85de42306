// What a request file in Handoff/ is, decided in one place for every host.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm::host_kit {

// What a name in Handoff/ is taken for.
enum class NameKind {
  candidate,  // ends in ".json", in any letter case: a request, or set aside
  temporary,  // the writer's own hidden temporary: removed once an hour old
  other,      // left alone (.DS_Store, notes.txt, Rejected)
};
NameKind kindOfName(std::string_view name);

// One request as read from its file: a regular file named "<UUID>.json" (the UUID in upper
// case) holding one JSON object with no member name repeated, an "id" equal as a UUID to the
// name's, "paths" a non-empty array of absolute paths without NUL, "destinationID" absent,
// null or a string, and a finite "date". Other members are ignored.
struct Request {
  std::string file;                          // the name in Handoff/
  std::string id;                            // upper case, as the file's name gives it
  std::string pathBytes;                     // every path, each ended by a NUL
  std::vector<std::size_t> pathStarts;       // where each path starts in pathBytes
  std::optional<std::string> destinationID;  // absent for sorting
  double date = 0;                           // seconds since 2001-01-01 00:00:00 UTC

  std::size_t pathCount() const { return pathStarts.size(); }
  const char* path(std::size_t i) const { return pathBytes.data() + pathStarts[i]; }
};

// A file as it stands (device, inode, size and change time), for telling later whether it
// changed or was replaced.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long changed = 0;  // nanoseconds
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What reading one candidate came to.
struct RequestRead {
  enum class Kind {
    request,
    vanished,  // gone meanwhile
    setAside,  // no request: `reason` says why
    stays,     // cannot be read now for a reason that says nothing of the file (EMFILE,
               // EIO, ...): `reason` says why
  } kind;
  std::string reason;
  std::optional<Request> request = std::nullopt;
};

// The largest request file read; a larger one is set aside unread.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;

// Reads the candidate `name` relative to the directory open as `directory`, never through
// a link and never blocking on a FIFO.
RequestRead readRequestFile(int directory, const std::string& name);

// Reads request bytes already in memory as the file `name` (for tests and fuzzing): a
// request, or why not.
RequestRead readRequestBytes(const std::string& name, const std::string& bytes);

// The identity of `name` in `directory`, not following a link; absent when it is gone.
std::optional<FileIdentity> identityOf(int directory, const std::string& name);

}  // namespace quelm::host_kit
