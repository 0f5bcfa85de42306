// Hand-offs survive the sudden death of their writer: the real extension, in the middle of a
// stream of sort and move actions, is killed with SIGKILL at random moments, again and
// again, into one shared container. Afterwards every request file in "Handoff" reads back
// whole, and every action that was answered before the kill has its file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/extension_scene.hpp"

namespace quelm::testing::robustness {
namespace {

using tools::ExitStatus;
using tools::ExtensionProcess;

constexpr int kKills = 200;
constexpr int kActionsPerRun = 8;
// The kill comes at most this long after the last answer that was waited for: about as long
// as one hand-off takes, so that kills land in every step of it.
constexpr int kMaxDelayMicroseconds = 3000;

TEST(CrashConsistencyTest, RequestFilesAreWholeAfterTheWriterIsKilledAtRandomMoments) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);

  TempDir xdg;
  const fs::path container = containerUnder(xdg.path());
  writeFile(container / "destinations.json", destinationsJSON({"Archive", "Inbox"}));

  // The destinationID that each path's action hands over; absent for a sort.
  std::map<std::string, std::optional<std::string>> sent;
  std::vector<std::string> answered;
  for (int run = 0; run < kKills; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ExtensionProcess extension(grantedBundle().executable(), extensionOptions(xdg.path()));
    std::vector<std::string> paths;
    for (int action = 0; action < kActionsPerRun; ++action) {
      const std::string path =
          "/tmp/run-" + std::to_string(run) + "/action-" + std::to_string(action);
      paths.push_back(path);
      const std::string selection = selectionOf({path});
      if (action % 3 == 0) {
        sent[path] = std::nullopt;
        extension.sendLine(sortRequest(action, selection));
      } else {
        const int tag = action % 3 - 1;
        sent[path] = "id-" + std::to_string(tag);
        extension.sendLine(moveRequest(action, tag, selection));
      }
    }
    // Let a random number of actions complete, then kill at a random moment while the next
    // ones run.
    const int waitFor = std::uniform_int_distribution<int>(0, kActionsPerRun - 1)(random);
    for (int action = 0; action < waitFor; ++action) {
      const std::optional<tools::RpcResponse> response = nextResponse(extension);
      ASSERT_TRUE(response);
      ASSERT_EQ(response->result, "null") << (response->error ? response->error->message : "");
      answered.push_back(paths[static_cast<std::size_t>(action)]);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<int>(0, kMaxDelayMicroseconds)(random)));
    ASSERT_EQ(kill(extension.pid(), SIGKILL), 0);
    EXPECT_EQ(extension.wait(), (ExitStatus{false, 0, SIGKILL}));
  }

  const HandoffContents contents = readHandoff(container / "Handoff");
  EXPECT_EQ(contents.faults, std::vector<std::string>{});
  std::map<std::string, std::size_t> filesByPath;
  for (const container::HandoffRequest& request : contents.requests) {
    ASSERT_EQ(request.paths.size(), 1u);
    const std::string& path = request.paths.front();
    ++filesByPath[path];
    const auto found = sent.find(path);
    ASSERT_NE(found, sent.end()) << "a request for a path never sent: " << path;
    EXPECT_EQ(request.destinationID, found->second) << path;
  }
  for (const auto& [path, count] : filesByPath) EXPECT_EQ(count, 1u) << path;
  for (const std::string& path : answered) {
    EXPECT_EQ(filesByPath.count(path), 1u) << "an answered action left no request: " << path;
  }
  std::cout << "[ figures  ] " << kKills << " kills survived; " << contents.requests.size()
            << " request files checked, all whole; " << answered.size()
            << " actions answered before their kill; " << contents.temporaries
            << " temporaries left by writes that a kill cut short\n";
}

}  // namespace
}  // namespace quelm::testing::robustness
