// The tests of the macOS platform layer under GNUstep. Each test process runs with a
// GNUstep temporary directory of its own, where GNUstep's local name server keeps the names
// of its ports: its own notification server then serves it alone, beside test processes
// that run at the same time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_manager.hpp"
#include "support/finder.hpp"
#include "support/notification_server.hpp"

namespace {

constexpr const char* kPrivateTemporaryDirectory = "QUELM_TEST_GNUSTEP_TMP";

// AppKit and the notification server, for a run of tests (not for listing them, which needs
// no display).
class GNUstepEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    quelm::testing::apple::startAppKit();
    server_ = std::make_unique<quelm::testing::apple::NotificationServer>();
    ASSERT_TRUE(server_->running()) << "gdnc did not start";
  }
  void TearDown() override { server_.reset(); }

 private:
  std::unique_ptr<quelm::testing::apple::NotificationServer> server_;
};

// GNUstep takes its temporary directory from TMP or TEMP (not TMPDIR) when the process
// starts, so the process runs itself again as a child with TMP set to a fresh directory, and
// removes that directory after. The child also gets the user default that leaves window
// decorations to GNUstep itself: under Xvfb no window manager runs, and GNUstep's back end
// would otherwise wait for one at every start and complain.
int runWithPrivateTemporaryDirectory(int argc, char** argv) {
  std::string directory =
      (std::filesystem::temp_directory_path() / "quelm-gnustep-XXXXXX").string();
  if (mkdtemp(directory.data()) == nullptr) return 1;
  // Others may pass through it, not list it: a test that runs its body as another user
  // (runBoundByPermissions, as root) reaches its own directory below.
  if (chmod(directory.c_str(), 0711) != 0) return 1;
  setenv(kPrivateTemporaryDirectory, directory.c_str(), 1);
  setenv("TMP", directory.c_str(), 1);
  setenv("TEMP", directory.c_str(), 1);
  int status = 1;
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> arguments(argv, argv + argc);
    char decorationsDefault[] = "-GSX11HandlesWindowDecorations";
    char no[] = "NO";
    arguments.insert(arguments.end(), {decorationsDefault, no, nullptr});
    execv("/proc/self/exe", arguments.data());
    _exit(127);
  }
  if (child > 0 && waitpid(child, &status, 0) == child) {
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A child of the atomic write's trace test: writes one file with the platform's writer.
  if (const char* target = getenv("QUELM_APPLE_TEST_ATOMIC_WRITE")) {
    using quelm::platform::DirectoryHint;
    using quelm::platform::URL;
    return quelm::platform::writeDataAtomically("data",
                                                URL::fileURL(target, DirectoryHint::notDirectory))
               ? 0
               : 1;
  }
  if (getenv(kPrivateTemporaryDirectory) == nullptr) {
    return runWithPrivateTemporaryDirectory(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new GNUstepEnvironment);
  return RUN_ALL_TESTS();
}
