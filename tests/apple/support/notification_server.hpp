// GNUstep's distributed notification server, gdnc, run for this process alone.
#pragma once

#include <sys/types.h>

namespace quelm::testing::apple {

// Starts gdnc as a child process that ends with this one, and waits until it has registered
// its name. GNUstep delivers distributed notifications through it; without it a post would
// start one of its own that outlives the tests, or block for 10 s and then raise. The
// process's GNUstep temporary directory (TMP) must be private to it, or another test
// process's server would answer in its place.
class NotificationServer {
 public:
  NotificationServer();
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Whether it started and registered its name in time.
  bool running() const { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

}  // namespace quelm::testing::apple
