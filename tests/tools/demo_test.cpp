// scripts/demo --real-session against a data directory and a session bus of the test's own,
// standing for a user's: it must leave the user's container as it found it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/container_content.hpp"
#include "support/dbus_session.hpp"
#include "support/extension_process.hpp"
#include "support/shared_container.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bundle.hpp"

namespace quelm::testing {
namespace {

namespace fs = std::filesystem;
using tools::ExitStatus;
using tools::ExtensionProcess;

const fs::path kDemo = fs::path(QUELM_SOURCE_DIR) / "scripts" / "demo";

class DemoTest : public ::testing::Test {
 protected:
  DemoTest()
      : container_(
            groupContainer(dir_.path() / "data", tools::appGroupOfBundle(QUELM_BUNDLE_DIR))) {}

  struct Run {
    ExitStatus status;
    std::string out;
    std::string err;
  };

  // The demo with the built tools, on the test's bus and in its data directory.
  ExtensionProcess::Options demoOptions() const {
    ExtensionProcess::Options options;
    options.arguments = {kDemo.string(), "--real-session"};
    options.environment = {
        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
        {"HOME", (dir_.path() / "home").string()},
        {"DBUS_SESSION_BUS_ADDRESS", session_.address()},
        {"QUELM_BUILD_DIR", QUELM_BINARY_DIR},
    };
    options.captureStandardError = true;
    return options;
  }

  Run runDemo() const {
    ExtensionProcess demo("/bin/bash", demoOptions());
    Run run;
    run.status = demo.wait();
    run.out = demo.remainingOutput();
    run.err = demo.standardError();
    return run;
  }

  // Every entry under the container's parent, with the content of each file.
  std::set<std::pair<std::string, std::string>> snapshot() const {
    std::set<std::pair<std::string, std::string>> entries;
    const fs::path top = dir_.path() / "data";
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(top, error)) {
      entries.emplace(fs::relative(entry.path(), top).string(),
                      entry.is_regular_file() ? readFile(entry.path()) : "(directory)");
    }
    return entries;
  }

  TempDir dir_;
  DBusSession session_;
  fs::path container_;
};

const std::string kUsersDestinations = R"([{"id":"mine","name":"My Things"}])";

TEST_F(DemoTest, RefusesBesideARunningAppOrWaitingRequests) {
  struct {
    const char* name;
    std::string heartbeat;
    bool requestWaiting;
    std::string inMessage;
  } const cases[] = {
      {"a fresh heartbeat", heartbeatAged(2), false, "seems to be running"},
      {"a heartbeat from the future", heartbeatAged(-60), false, "seems to be running"},
      {"a request waiting", heartbeatAged(3600), true,
       "requests wait in " + (container_ / "Handoff").string() +
           " for your Quelm application: B0000000-0000-4000-8000-000000000000.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "data");
    writeFile(container_ / "destinations.json", kUsersDestinations);
    writeFile(container_ / "heartbeat", c.heartbeat);
    if (c.requestWaiting) {
      writeFile(container_ / "Handoff" / "B0000000-0000-4000-8000-000000000000.json",
                R"({"id":"B0000000-0000-4000-8000-000000000000","paths":["/p"],"date":1})");
    }
    const auto before = snapshot();
    const Run run = runDemo();
    EXPECT_EQ(run.status, (ExitStatus{true, 1, 0}));
    EXPECT_NE(run.err.find(c.inMessage), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(), before) << "the user's container is as it was";
  }
}

TEST_F(DemoTest, PutsBackWhatItChangedHoweverItEnds) {
  struct {
    const char* name;
    bool usersFiles;            // whether the user has destinations.json and a heartbeat
    std::optional<int> signal;  // sent once the demo's host runs; absent: to its end
  } const cases[] = {
      {"to its end", true, std::nullopt},
      {"to its end, with nothing of the user's", false, std::nullopt},
      {"stopped by SIGTERM", true, SIGTERM},
      {"stopped by SIGINT", true, SIGINT},
      {"stopped by SIGHUP, with nothing of the user's", false, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "data");
    fs::create_directories(container_);
    if (c.usersFiles) {
      writeFile(container_ / "destinations.json", kUsersDestinations);
      writeFile(container_ / "heartbeat", heartbeatAged(3600));
    }
    const auto before = snapshot();
    ExtensionProcess demo("/bin/bash", demoOptions());
    if (c.signal) {
      ASSERT_TRUE(eventually([&] { return fs::exists(container_ / "quelm-host.lock"); }));
      ASSERT_EQ(kill(demo.pid(), *c.signal), 0);
    }
    const ExitStatus status = demo.wait();
    if (c.signal) {
      EXPECT_FALSE(status.success()) << demo.remainingOutput();
    } else {
      EXPECT_EQ(status, (ExitStatus{true, 0, 0})) << demo.standardError();
      const std::string& out = demo.remainingOutput();
      const std::size_t received = out.find("== What the host application received ==\n");
      ASSERT_NE(received, std::string::npos) << out;
      EXPECT_NE(out.find(": move to \"Archive\"", received), std::string::npos) << out;
      EXPECT_NE(out.find(": sort with rules: ", received), std::string::npos) << out;
    }
    EXPECT_EQ(snapshot(), before) << demo.standardError();
  }
}

}  // namespace
}  // namespace quelm::testing
