// The host kit inside: one open shared container, as the C interface (quelm/host_kit.h)
// hands it out. The C interface's comments are the contracts.
#pragma once

#include <time.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "container/shared_destination.hpp"
#include "host_kit/journal.hpp"
#include "host_kit/request_file.hpp"
#include "platform/file_descriptor.hpp"
#include "quelm/host_kit.h"

namespace quelm::host_kit {

// The lock file and the journal in the container.
inline constexpr const char* kLockEntry = "quelm-host.lock";
inline constexpr const char* kJournalEntry = "quelm-host.journal";

// A request handed to the app, with what the kit knew when it handed it out.
struct GivenRequest {
  Request request;
  bool redelivered = false;
  std::optional<std::string> destinationName;
  std::string description;
};

class Host {
 public:
  using Report = std::function<void(const std::string& line)>;
  // The result of a call, with its message on failure.
  struct Result {
    quelm_status status = QUELM_OK;
    std::string message;
    explicit operator bool() const { return status == QUELM_OK; }
  };

  explicit Host(Report report);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Result open(const std::string& container);
  // Removes the heartbeat it wrote (unless another host wrote one since) and lets go.
  void close();

  const std::string& containerPath() const { return container_; }
  // The container's directory, open; -1 before a successful open.
  int containerDescriptor() const { return containerFd_.get(); }
  // The text of the last heartbeat written, empty when none, and its file.
  const std::string& heartbeatWritten() const { return heartbeatText_; }
  const std::optional<FileIdentity>& heartbeatFile() const { return heartbeatFile_; }

  Result writeHeartbeat();
  bool heartbeatIsFresh() const;
  Result writeDestinations(const std::vector<container::SharedDestination>& destinations);
  bool destinationsAreDerived() const;
  Result countWaiting(std::size_t* count);

  // QUELM_OK with `*given` set, QUELM_NO_REQUEST, or a failure.
  Result next(std::unique_ptr<GivenRequest>* given);
  Result handled(const Request& request);
  Result setAside(const Request& request, const std::string& reason);

 private:
  struct Waiting {
    std::string name;
    double date;
  };
  Result openContainer(const std::string& container);
  void forgetOldRecords(int handoff);
  // Fails unless the container is open and its lock still held.
  Result serving() const;
  Result look();
  Result checkLock() const;
  // Opens Handoff/, never through a link; OK with nothing open when there is none yet.
  Result openHandoff(platform::FileDescriptor* handoff) const;
  void removeAbandonedTemporaries(int handoff);
  // Moves `name` into Rejected/, saying `reason`; true when it was moved (or is gone).
  bool moveAside(int handoff, const std::string& name, const std::string& reason);
  void reportOnce(const std::string& topic, const std::string& line);
  std::vector<container::SharedDestination> readDestinationList() const;
  // The entry `name` of Handoff/, as messages name it: its name quoted for a terminal.
  std::string inHandoff(const std::string& name) const;

  Report report_;
  std::string container_;  // the path, ending with "/"
  platform::FileDescriptor containerFd_;
  platform::FileDescriptor lockFd_;
  std::unique_ptr<Journal> journal_;
  std::string heartbeatText_;
  std::optional<FileIdentity> heartbeatFile_;  // the file of the last write
  bool heartbeatFailing_ = false;
  bool lockLost_ = false;
  time_t lastForgetting_ = 0;

  std::vector<Waiting> waiting_;  // from the last look, oldest first, not given yet
  std::size_t nextWaiting_ = 0;
  bool destinationsRead_ = false;  // for the requests of the last look
  std::vector<container::SharedDestination> destinations_;
  std::set<std::string> outstanding_;  // ids given by this handle and not reported yet
  std::set<std::string> reported_;     // topics said and not gone
  std::set<std::string> reportedThisLook_;
  // Files that could not be set aside, as they were then: not read again until they change.
  std::map<std::string, FileIdentity> stuck_;
};

// The readable line of `request` at `now` (seconds since 1970).
std::string describe(const Request& request, const std::optional<std::string>& destinationName,
                     bool redelivered, double now);

// The age of a request dated `date` (seconds since 2001) at `now` (since 1970): "chosen 3 s
// ago", "dated 5 s ahead"; sane for any finite date.
std::string ageText(double date, double now);

// The id that quelm_destination_id gives.
std::string destinationIDFor(const std::string& name, std::size_t occurrence);

// One destination per name, in order, with derived ids, told apart by occurrence.
std::vector<container::SharedDestination> destinationsFor(const std::vector<std::string>& names);

}  // namespace quelm::host_kit
