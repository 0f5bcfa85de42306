#include "support/notification_server.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/finder.hpp"

namespace quelm::testing::apple {

NotificationServer::NotificationServer() {
  pid_ = fork();
  if (pid_ == 0) {
    // Ends with the test process, also when that one dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execlp("gdnc", "gdnc", "--no-fork", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(running_ = notificationServerRegistered()) &&
         std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

NotificationServer::~NotificationServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

}  // namespace quelm::testing::apple
