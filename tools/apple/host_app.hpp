// The container app's work, the macOS counterpart of quelm-host: over the shared container
// of its group it takes up the hand-off requests through the inbox that quelm-host uses too
// (host/handoff_inbox.hpp), logging one line for each, keeps the heartbeat fresh and offers
// its destinations. Plain C++ to its callers; the Objective-C stays in host_app.mm.
//
// It serves as quelm-host does: it takes the container's lock, subscribes to the hand-off
// notification, then looks into Handoff/, then writes its heartbeat; from then on it looks
// on every notification and every second besides (a notification can be lost), and holds a
// process activity, so that App Nap does not slow its timers while it is hidden.
//
// It is a trial copy of the Quelm app, and may run on a Mac where the real app lives, in the
// same group container. So it cannot hurt a real install:
// - Before it writes anything it refuses to serve beside another host, and says which: one
//   that holds the container's lock (quelm-host, another copy of this app), a heartbeat less
//   than 15 seconds old (the Quelm app seems to be running), or requests waiting in Handoff/
//   (left for the Quelm app, which has not taken them up yet).
// - It writes destinations.json only when there is none, or when it is a file holding a list
//   that the tools write (every id derived from its name, host::isListOfTheTools). A list
//   that the Quelm app wrote, or anything else standing there (a link too), is left as it
//   is, and the menu then offers that list.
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
  // destination per name, each with an id derived from its name (the same on every run).
  // Logs through `log`.
  HostApp(std::vector<std::string> destinationNames, Log log, Intervals intervals = {});
  // Stops serving: removes its heartbeat (see above) and lets go of the lock.
  ~HostApp();
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;

  // Starts serving, in the order above; from then on the calling thread's run loop drives
  // the app. False, and logged, when it refuses (see above), when there is no shared
  // container, or when destinations.json, the first look or the heartbeat fails.
  bool start();

  // Runs the calling thread's run loop for `seconds`, or for good when absent; returns
  // early once the app has failed.
  void run(std::optional<double> seconds = std::nullopt);

  // Whether the app stopped serving because a request could be neither shown nor removed
  // (it would otherwise show it again and again).
  bool failed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelm::host_app
