// The container app's work, the macOS counterpart of quelm-host: over the shared container
// of its group, it keeps the heartbeat fresh, writes destinations.json, and takes up every
// hand-off request, logging one line for each and removing its file. Plain C++ to its
// callers; the Objective-C stays in host_app.mm.
#pragma once

#include <cstddef>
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

// How often the heartbeat is written: well inside the 15 seconds that count as running.
inline constexpr double kHeartbeatInterval = 5.0;

class HostApp {
 public:
  using Log = std::function<void(const std::string& line)>;

  // The app of the main bundle's group (its Info key QuelmAppGroup), offering one
  // destination per name, each with a new random id. Logs through `log`.
  HostApp(std::vector<std::string> destinationNames, Log log,
          double heartbeatInterval = kHeartbeatInterval);
  ~HostApp();
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;

  // Makes the shared container and its Handoff directory, writes destinations.json and the
  // heartbeat, and takes up the requests that wait. From then on, while the calling
  // thread's run loop runs, it writes the heartbeat every `heartbeatInterval` seconds and
  // takes up the requests whenever the hand-off notification arrives. False, and logged,
  // when there is no shared container or destinations.json cannot be written.
  bool start();

  // Runs the calling thread's run loop for `seconds`, or for good when absent.
  void run(std::optional<double> seconds = std::nullopt);

  // Takes up every request file in Handoff, oldest first: logs one line for it (its id,
  // action, destination and paths) and removes it. A file that holds no request is logged
  // and removed too. Temporaries of atomic writes (hidden names) are left alone. Answers
  // how many files were taken up.
  std::size_t takeUpRequests();

  // Writes the current time, in seconds since 1970, into the heartbeat. Logs a failure.
  // Before a successful start() these two do nothing.
  bool writeHeartbeat();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelm::host_app
