// quelm-host's memory with large requests waiting: it holds one request at a time, so that
// what it takes is bounded by the largest request, not by all that wait.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_bundle.hpp"

extern char** environ;

namespace quelm::testing::robustness {
namespace {

namespace fs = std::filesystem;

// A request of about `bytes` of short paths, as a selection of a folder's files gives.
std::string largeRequest(const std::string& id, std::size_t bytes) {
  std::string text = R"({"id":")" + id + R"(","paths":[)";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += "\"\\/Fotos\\/Sommer 2026\\/IMG_" + std::to_string(i) + ".HEIC\"";
  }
  return text + R"(],"date":787654321.25})";
}

TEST(HostMemoryTest, FourRequestsOf40MiBWaitingTakeLessThan1200MB) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow and quarantine say nothing of the host's own use";
#endif
  TempDir dir;
  const fs::path xdg = dir.path() / "data";
  const fs::path handoff = groupContainer(xdg, kTestAppGroup) / "Handoff";
  fs::create_directories(handoff);
  for (int i = 0; i < 4; ++i) {
    const std::string id = "C0000000-0000-4000-8000-00000000000" + std::to_string(i);
    writeFile(handoff / (id + ".json"), largeRequest(id, std::size_t{40} << 20));
  }

  const std::string host = std::string(QUELM_BINARY_DIR) + "/quelm-host";
  const std::string group(kTestAppGroup);
  std::vector<std::string> arguments = {host, "--once", "--group", group};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string data = "XDG_DATA_HOME=" + xdg.string();
  std::vector<char*> environment = {const_cast<char*>(data.c_str())};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!std::string_view(*variable).starts_with("XDG_DATA_HOME="))
      environment.push_back(*variable);
  }
  environment.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), environment.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::is_empty(handoff)) << "the requests were not all taken up";
  // ru_maxrss is in KiB on Linux.
  EXPECT_LT(usage.ru_maxrss, 1200 * 1000) << "peak resident size " << usage.ru_maxrss << " KiB";
  std::printf("peak resident size with four 40 MiB requests: %ld KiB\n", usage.ru_maxrss);
}

}  // namespace
}  // namespace quelm::testing::robustness
