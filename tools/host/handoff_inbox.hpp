// The host application's side of the hand-off, shared by quelm-host (Linux) and the
// container app (macOS): taking up the request files that the extension leaves in Handoff/,
// showing them, and the destination list, heartbeat and lock that a host keeps in the
// container.
// Plain POSIX, the same on both platforms.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "container/handoff_request.hpp"
#include "container/shared_destination.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/file_manager.hpp"

namespace quelm::host {

// One request as read from its file.
struct InboxRequest {
  std::string file;  // the file's name in Handoff/
  std::string id;    // the "id" member as the file holds it
  container::HandoffRequest request;
};

// The "Handoff" directory of one shared container, taken up pass by pass. Each pass lists
// the directory, reads every request file (through the platform's whole-file reader, with
// its bound, never through a link), and shows the requests oldest first (by `date`, then by
// file name); a request's file is removed only once it has been shown, so a host that dies
// in between shows it again: at least once, never lost. A file is set aside into
// Handoff/Rejected/ only for what it is: not a regular file, a symbolic link, over the
// bound, a name or content that is not UTF-8, or no request (which includes empty paths,
// an empty path and a relative one). A file that cannot be read for a passing reason
// (EMFILE, ENFILE, ENOMEM, EIO, ...) stays for the next pass, said once. Temporaries that a
// killed writer left are removed once they are an hour old.
class HandoffInbox {
 public:
  // What a pass came to.
  enum class Pass {
    done,
    // Handoff/ stands but cannot be read (said once until it can): nothing was taken up.
    unreadable,
    // A request could be neither shown nor removed: it stays, and the host must end rather
    // than show it again and again.
    mustStop,
  };
  using Report = std::function<void(const std::string& message)>;
  // Shows one request, with the container's destination list to name its destination by
  // (empty when destinations.json cannot be read); false when it cannot, and the pass stops
  // there.
  using Show = std::function<bool(const InboxRequest& request,
                                  const std::vector<container::SharedDestination>& destinations)>;

  // The Handoff directory inside `container` (a directory path). `report` takes one line for
  // each thing a person should know of (a file set aside, a failure).
  HandoffInbox(const std::string& container, Report report);

  const std::string& directoryPath() const { return directory_; }

  // One pass; see above. No Handoff/ at all is no failure: the extension makes it with the
  // first request. destinations.json is read once a pass, and only when a request is to be
  // shown. A call made while a pass is under way (from within `show`, say, where a
  // notification can be delivered at once) only asks that pass to look once more when it
  // is done, so that no request is shown twice.
  Pass takeUp(const Show& show);

  // The names of the files in Handoff/ that hold requests, read as a pass reads them, with
  // nothing moved, removed or said.
  std::vector<std::string> waitingRequests() const;

 private:
  Pass onePass(const Show& show);
  void removeAbandonedTemporaries(int directory);
  void setAside(int directory, const std::string& name, const std::string& reason);
  void reportOnce(const std::string& topic, const std::string& message);
  void forget(const std::string& topic) { reported_.erase(topic); }

  std::string directory_;
  std::string destinationsPath_;
  Report report_;
  std::set<std::string> reported_;  // problems reported and not yet gone
  bool passing_ = false;            // a pass is under way
  bool passAgain_ = false;          // and another was asked for meanwhile
};

// ---- Showing a request ----

// The readable line of one request, every text quoted (see platform::quotedForTerminal), with its
// age at `now` (seconds since 1970):
// `<id>: move to "Archive" (destination id "..."): "/a", "/b" (chosen 3 s ago)`, or
// `<id>: sort with rules: "/a" (chosen 2 min ago)`.
std::string readableLine(const InboxRequest& request,
                         const std::vector<container::SharedDestination>& destinations, double now);

// The JSON line of one request: "file", the request's "id", "paths", "destinationID" (when
// present) and "date" as in the file, "destinationName" (when the list names the
// destination) and "action" ("sort" or "move").
std::string jsonLine(const InboxRequest& request,
                     const std::vector<container::SharedDestination>& destinations);

// ---- Destinations ----

// One destination per name, in order, each with an id derived from its name alone (an RFC
// 4122 name-based UUID, version 5): the same on every run and in any order, so that a
// request made before a restart still names its destination. The second and later
// destinations of one name are told apart by their occurrence ("Archive" twice: the UUIDs
// of "Archive" and of "Archive" NUL "1").
std::vector<container::SharedDestination> destinationsFor(const std::vector<std::string>& names);

// Whether `list` is one that destinationsFor makes: not empty, and every id the one derived
// from its name. A list that the Quelm app wrote is not.
bool isListOfTheTools(const std::vector<container::SharedDestination>& list);

// The list in the file `path`, read as the extension reads it; absent when it cannot be
// read (also when it is missing).
std::optional<std::vector<container::SharedDestination>> readDestinations(const std::string& path);

// ---- What a host writes ----

// Writes destinations.json in `container` (a directory path) for `names` (see
// destinationsFor), atomically and flushed: the list is the app's setting, not a stamp.
// REQUIRES: every name is valid UTF-8.
platform::AtomicWriteResult writeDestinations(const std::string& container,
                                              const std::vector<std::string>& names);

// The heartbeat that a host keeps in one container.
class Heartbeat {
 public:
  // The heartbeat entry of `container` (a directory path); `report` as for HandoffInbox.
  Heartbeat(const std::string& container, HandoffInbox::Report report);

  const std::string& path() const { return path_; }

  // Writes the time now, in seconds since 1970, atomically but not flushed: readers find a
  // whole time, and a liveness stamp rewritten every few seconds needs no drive flush. A
  // failure is reported once until a write succeeds again; answers whether this one did.
  bool write();

  // Removes the heartbeat when it still holds what write() last put there, so that the
  // menu offers the hint at once; a heartbeat that another host wrote since stays.
  void removeIfOwn();

 private:
  std::string path_;
  HandoffInbox::Report report_;
  std::string written_;  // the text of the last successful write
  bool failing_ = false;
};

// ---- One host per container ----

// The lock file in the container; it holds the pid of the host that holds the lock.
inline constexpr std::string_view kLockEntry = "quelm-host.lock";

// The lock on one container (an flock on its lock file), held while the object lives and
// let go by the kernel however the process ends. quelm-host and the container app both take
// it, so that only one of them serves a container.
class ContainerLock {
 public:
  // Takes the lock on `container` (a directory path) and writes this process's pid into the
  // lock file.
  explicit ContainerLock(const std::string& container);
  ContainerLock(const ContainerLock&) = delete;
  ContainerLock& operator=(const ContainerLock&) = delete;

  // Absent when the lock is held; otherwise what stands in the way, naming the holder when
  // another process holds it.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  platform::FileDescriptor fd_;
  std::optional<std::string> refusal_;
};

// Whether another process holds the container's lock, without making the lock file: what
// ContainerLock would say of it, or absent when the lock is free or there is no lock file.
std::optional<std::string> lockHolder(const std::string& container);

}  // namespace quelm::host
