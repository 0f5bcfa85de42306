// The container app's work, the macOS counterpart of quelm-host: over the shared container
// of its group it takes up the hand-off requests through the host kit's C interface
// (quelm/host_kit.h), as the Quelm app does, logging each request's description as the kit
// gives it (a request given before, to a run that ended without removing it, says so); it
// keeps the heartbeat fresh and offers its destinations. The kit's reports (a file set
// aside, a heartbeat that cannot be written) go to the same log. Plain C++ to its callers;
// the Objective-C stays in host_app.mm.
//
// It serves as quelm-host does: it opens the container (taking its lock), subscribes to the
// hand-off notification, then looks into Handoff/, then writes its heartbeat; from then on it
// looks on every notification and every second besides (a notification can be lost), and
// holds a process activity, so that App Nap does not slow its timers while it is hidden. It
// stops serving, with one line, when the container's lock file was removed or replaced
// (another host may serve now) or when a request it logged cannot be removed.
//
// It is a trial copy of the Quelm app, and may run on a Mac where the real app lives, in the
// same group container. So it cannot hurt a real install:
// - Before it writes anything but the lock file that every host takes, it refuses to serve
//   beside another host, and says which: one that holds the container's lock (quelm-host,
//   another copy of this app, the Quelm app), a heartbeat less than 15 seconds old (the Quelm
//   app seems to be running), or requests waiting in Handoff/ (left for the Quelm app, which
//   has not taken them up yet).
// - It writes destinations.json only when there is none, or when it is a file holding a list
//   whose every id the kit derived from its name (quelm_host_destinations_are_derived), as
//   the tools write it. A list that the Quelm app wrote, or anything else standing there (a
//   link too), is left as it is, and the menu then offers that list.
// - When it stops it removes its heartbeat, unless another host has written one since, so
//   that the menu shows the hint at once and a host can start again without waiting.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quelm::host_app {

// The destinations offered when the command line names none.
std::vector<std::string> defaultDestinationNames();

// The destination names that the command line gives, each after "--destination"; the
// default pair when it gives none. Other arguments (macOS adds some of its own) are skipped.
std::vector<std::string> destinationNamesFrom(int argc, char** argv);

// How often the app does its rounds, in seconds.
struct Intervals {
  // The heartbeat: well inside the 15 seconds that count as running.
  double heartbeat = 5.0;
  // Looking into Handoff/ without a notification.
  double poll = 1.0;
};

class HostApp {
 public:
  using Log = std::function<void(const std::string& line)>;

  // The app of the main bundle's group (its Info key QuelmAppGroup), offering one
  // destination per name, each with the id that quelm_destination_id derives from its name
  // (the same on every run; the second and later of one name by their occurrence). Logs
  // through `log`.
  HostApp(std::vector<std::string> destinationNames, Log log, Intervals intervals = {});
  // Stops serving: removes its heartbeat (see above) and lets go of the lock.
  ~HostApp();
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;

  // Starts serving, in the order above; from then on the calling thread's run loop drives
  // the app. False, and logged, when it refuses (see above), when there is no shared
  // container or it cannot be opened, or when destinations.json, the first look (see
  // failed()) or the heartbeat fails.
  bool start();

  // Runs the calling thread's run loop for `seconds`, or for good when absent; returns
  // early once the app has failed.
  void run(std::optional<double> seconds = std::nullopt);

  // Whether the app stopped serving because the container's lock file was removed or
  // replaced, or because a request that it logged could not be removed. It has then let go
  // of the container: its heartbeat is removed and the lock released.
  bool failed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelm::host_app
