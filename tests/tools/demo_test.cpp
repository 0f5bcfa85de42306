// scripts/demo --real-session against a data directory and a session bus of the test's own,
// standing for a user's: it must leave the user's container as it found it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
// The user's own destinations.json, which the demo must give back.
const std::string kUsersDestinations = R"([{"id":"mine","name":"My Things"}])";
// The journal of the user's own host, which the demo's host writes to.
const std::string kUsersJournal =
    "given 9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B7 1700000000\n"
    "done 9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B7 1700000001\n";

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
        {"TMPDIR", tmp_.string()},
    };
    options.captureStandardError = true;
    return options;
  }

  // Whether the demo, started over the user's own destinations.json, comes to serve the
  // container: its heartbeat stands and the list is its own.
  bool servesOverUsersList() const {
    return eventually([&] {
      return fs::exists(container_ / "heartbeat") &&
             readFile(container_ / "destinations.json") != kUsersDestinations;
    });
  }

  Run runDemo() const {
    ExtensionProcess demo("/bin/bash", demoOptions());
    Run run;
    run.status = demo.wait();
    run.out = demo.remainingOutput();
    run.err = demo.standardError();
    return run;
  }

  // Every entry under the container's parent, with the content of each file and the target
  // of each link.
  std::set<std::pair<std::string, std::string>> snapshot() const {
    return snapshotOf(dir_.path() / "data");
  }
  // The same of every entry under `top`.
  static std::set<std::pair<std::string, std::string>> snapshotOf(const fs::path& top) {
    std::set<std::pair<std::string, std::string>> entries;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(top, error)) {
      entries.emplace(entry.path().lexically_relative(top).string(),
                      entry.is_symlink() ? "(link to " + fs::read_symlink(entry).string() + ")"
                      : entry.is_regular_file() ? readFile(entry.path())
                                                : "(directory)");
    }
    return entries;
  }

  // Whether quelm-host can serve the container for one pass: no other host holds it.
  bool anotherHostCanServe() const {
    ExtensionProcess::Options options = demoOptions();
    options.arguments = {"--once", "--group", tools::appGroupOfBundle(QUELM_BUNDLE_DIR)};
    ExtensionProcess host(fs::path(QUELM_BINARY_DIR) / "quelm-host", options);
    return host.wait().success();
  }

  fs::path home() const { return dir_.path() / "home"; }

  TempDir dir_;
  fs::path tmp_ = [this] {
    fs::create_directories(dir_.path() / "tmp");
    return dir_.path() / "tmp";
  }();
  DBusSession session_;
  fs::path container_;
};

// Whether `process` ends within the generous deadline; it is left to be reaped by wait().
bool endsInTime(const ExtensionProcess& process) {
  return eventually([&] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid == process.pid();
  });
}

TEST_F(DemoTest, RefusesBesideARunningAppOrWaitingRequests) {
  struct {
    const char* name;
    std::string heartbeat;
    bool requestWaiting;
    bool lockHeld;  // by this test's process, with the heartbeat stale
    std::string inMessage;
  } const cases[] = {
      {"a fresh heartbeat", heartbeatAged(2), false, false, "seems to be running"},
      {"a heartbeat from the future", heartbeatAged(-60), false, false, "seems to be running"},
      {"a request waiting", heartbeatAged(3600), true, false,
       "requests wait in " + (container_ / "Handoff").string() +
           " for your Quelm application: B0000000-0000-4000-8000-000000000000.json"},
      {"a host holding the lock", heartbeatAged(3600), false, true,
       "another host (pid " + std::to_string(getpid()) + ") holds the lock on " +
           (container_ / "quelm-host.lock").string()},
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
    int lock = -1;
    if (c.lockHeld) {
      writeFile(container_ / "quelm-host.lock", std::to_string(getpid()) + "\n");
      lock = open((container_ / "quelm-host.lock").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    const auto before = snapshot();
    const Run run = runDemo();
    if (lock >= 0) close(lock);
    EXPECT_EQ(run.status, (ExitStatus{true, 1, 0}));
    EXPECT_NE(run.err.find(c.inMessage), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(), before) << "the user's container is as it was";
  }
}

TEST_F(DemoTest, PutsBackWhatItChangedHoweverItEnds) {
  struct {
    const char* name;
    bool usersFiles;            // whether the user has destinations.json, a heartbeat and a journal
    bool linked;                // destinations.json a symbolic link to a file beside it
    std::optional<int> signal;  // sent once the demo's host runs; absent: to its end
  } const cases[] = {
      {"to its end", true, false, std::nullopt},
      {"to its end, with nothing of the user's", false, false, std::nullopt},
      {"to its end, destinations.json a link", true, true, std::nullopt},
      {"stopped by SIGTERM", true, false, SIGTERM},
      {"stopped by SIGINT, destinations.json a link", true, true, SIGINT},
      {"stopped by SIGHUP, with nothing of the user's", false, false, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "data");
    fs::create_directories(container_);
    if (c.usersFiles) {
      writeFile(container_ / (c.linked ? "my-destinations.json" : "destinations.json"),
                kUsersDestinations);
      if (c.linked) fs::create_symlink("my-destinations.json", container_ / "destinations.json");
      writeFile(container_ / "heartbeat", heartbeatAged(3600));
      writeFile(container_ / "quelm-host.journal", kUsersJournal);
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

// A symbolic link planted in the container under a name that the demo writes or reads (the
// names its put-back copies once had, the user's entries, the lock) leaves what it names
// as it was, and the container too.
TEST_F(DemoTest, PlantedLinksLeaveEverythingOutsideTheContainerAsItWas) {
  struct {
    const char* name;
    bool dangling;  // to a file in the home directory that does not exist, else to ~/.bashrc
    bool refused;   // the demo refuses to start, saying so
  } const cases[] = {
      {".destinations.json.demo", false, false}, {".heartbeat.demo", false, false},
      {".destinations.json.demo", true, false},  {".heartbeat.demo", true, false},
      {"destinations.json", false, false},       {"heartbeat", false, false},
      {"quelm-host.lock", false, true},          {"quelm-host.lock", true, true},
      {"quelm-host.journal", false, true},
  };
  const std::string bashrc = "# the user's own\nexport PATH=\"$HOME/bin:$PATH\"\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.dangling ? " (dangling)" : ""));
    fs::remove_all(dir_.path() / "data");
    fs::remove_all(home());
    writeFile(home() / ".bashrc", bashrc);
    fs::create_directories(container_);
    if (std::string_view(c.name) != "destinations.json") {
      writeFile(container_ / "destinations.json", kUsersDestinations);
    }
    if (std::string_view(c.name) != "heartbeat") {
      writeFile(container_ / "heartbeat", heartbeatAged(3600));
    }
    fs::create_symlink(home() / (c.dangling ? "made-by-the-demo" : ".bashrc"), container_ / c.name);
    const auto before = snapshot();
    const auto homeBefore = snapshotOf(home());
    const Run run = runDemo();
    if (c.refused) {
      EXPECT_EQ(run.status, (ExitStatus{true, 1, 0}));
      EXPECT_NE(run.err.find((container_ / c.name).string() + " is a symbolic link, not a file"),
                std::string::npos)
          << run.err;
    } else {
      EXPECT_EQ(run.status, (ExitStatus{true, 0, 0})) << run.err;
    }
    EXPECT_EQ(snapshot(), before) << run.err;
    EXPECT_EQ(snapshotOf(home()), homeBefore) << run.err;
  }
}

// destinations.json and the heartbeat are kept only when each is a file or a link: anything
// else is refused with a word before anything changes, and a FIFO holds nothing up. The
// lock file must be a file.
TEST_F(DemoTest, RefusesWhatIsNeitherAFileNorALink) {
  struct {
    const char* name;
    Entry kind;
    const char* word;
  } const cases[] = {
      {"destinations.json", Entry::fifo, "fifo"},
      {"heartbeat", Entry::fifo, "fifo"},
      {"destinations.json", Entry::directory, "directory"},
      {"heartbeat", Entry::socket, "socket"},
      {"quelm-host.lock", Entry::fifo, "fifo"},
      {"quelm-host.journal", Entry::fifo, "fifo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " a " + c.word);
    fs::remove_all(dir_.path() / "data");
    fs::create_directories(container_);
    writeFile(container_ / "heartbeat", heartbeatAged(3600));
    writeFile(container_ / "destinations.json", kUsersDestinations);
    fs::remove(container_ / c.name);
    layOutEntry(container_ / c.name, c.kind);
    const auto before = snapshot();
    ExtensionProcess demo("/bin/bash", demoOptions());
    ASSERT_TRUE(endsInTime(demo)) << "the demo hangs";
    EXPECT_EQ(demo.wait(), (ExitStatus{true, 1, 0}));
    EXPECT_NE(demo.standardError().find((container_ / c.name).string() + " is a " + c.word +
                                        ", not a file"),
              std::string::npos)
        << demo.standardError();
    EXPECT_EQ(snapshot(), before);
  }
}

// Signals that come while the demo puts the user's entries back are ignored: they are put
// back whole, and the demo names the place of their copies when it starts and when it ends.
TEST_F(DemoTest, SignalsWhileItPutsBackAreIgnored) {
  writeFile(container_ / "destinations.json", kUsersDestinations);
  writeFile(container_ / "heartbeat", heartbeatAged(3600));
  writeFile(container_ / "quelm-host.journal", kUsersJournal);
  const auto before = snapshot();
  ExtensionProcess demo("/bin/bash", demoOptions());
  ASSERT_TRUE(servesOverUsersList());
  // Held still, so that the first signal ends it and none finds it at its end already.
  ASSERT_EQ(kill(demo.pid(), SIGSTOP), 0);
  ASSERT_EQ(kill(demo.pid(), SIGTERM), 0);
  ASSERT_EQ(kill(demo.pid(), SIGCONT), 0);
  // More of them, one after another, until it has ended.
  const bool ended = eventually([&] {
    for (int i = 0; i < 10; ++i) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(demo.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == demo.pid()) {
        return true;
      }
      kill(demo.pid(), i % 2 == 0 ? SIGTERM : SIGINT);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  });
  ASSERT_TRUE(ended);
  // Ended by the first of them that it took up: a pending SIGINT is taken up before SIGTERM.
  const ExitStatus status = demo.wait();
  EXPECT_TRUE(status == (ExitStatus{true, 143, 0}) || status == (ExitStatus{true, 130, 0}))
      << status << demo.standardError();
  EXPECT_EQ(snapshot(), before) << demo.standardError();
  const std::string& out = demo.remainingOutput();
  const std::string names = "Your destinations.json, heartbeat and quelm-host.journal";
  const std::string kept = names + " are kept in ";
  const std::size_t at = out.find(kept);
  ASSERT_NE(at, std::string::npos) << out;
  const std::size_t start = at + kept.size();
  const std::string saved = out.substr(start, out.find(" until the demo ends.", start) - start);
  EXPECT_TRUE(saved.starts_with(tmp_.string())) << saved;
  EXPECT_NE(out.find(names + " are put back; their copies in " + saved + " are removed.\n"),
            std::string::npos)
      << out << demo.standardError();
  EXPECT_FALSE(fs::exists(saved));
}

// What the user's own application writes while the demo runs is the user's: the demo leaves
// it, and says so.
TEST_F(DemoTest, KeepsAListWrittenDuringTheDemo) {
  writeFile(container_ / "destinations.json", kUsersDestinations);
  ExtensionProcess demo("/bin/bash", demoOptions());
  ASSERT_TRUE(servesOverUsersList());
  // Held still, so that it cannot end before the list is written.
  ASSERT_EQ(kill(demo.pid(), SIGSTOP), 0);
  const std::string written = R"([{"id":"new","name":"Written during the demo"}])";
  writeFile(container_ / ".destinations.json.new", written);
  fs::rename(container_ / ".destinations.json.new", container_ / "destinations.json");
  ASSERT_EQ(kill(demo.pid(), SIGTERM), 0);
  ASSERT_EQ(kill(demo.pid(), SIGCONT), 0);
  EXPECT_EQ(demo.wait(), (ExitStatus{true, 143, 0}));
  EXPECT_EQ(readFile(container_ / "destinations.json"), written);
  EXPECT_NE(demo.standardError().find((container_ / "destinations.json").string() +
                                      " was written by another program during the demo"),
            std::string::npos)
      << demo.standardError();
}

// A host that takes the container over once the demo's host has ended owns it: the demo puts
// nothing back there, and says where the user's copies are.
TEST_F(DemoTest, BesideAHostThatTookOverItPutsNothingBackAndSaysWhereTheCopiesAre) {
  writeFile(container_ / "destinations.json", kUsersDestinations);
  ExtensionProcess demo("/bin/bash", demoOptions());
  ASSERT_TRUE(servesOverUsersList());
  ASSERT_EQ(kill(demo.pid(), SIGSTOP), 0);
  const std::string demosList = readFile(container_ / "destinations.json");
  // The demo's host ends, and this process takes the lock as another host would.
  const pid_t demosHost = std::stoi(readFile(container_ / "quelm-host.lock"));
  ASSERT_EQ(kill(demosHost, SIGKILL), 0);
  const int lock = open((container_ / "quelm-host.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_TRUE(eventually([&] { return flock(lock, LOCK_EX | LOCK_NB) == 0; }));
  ASSERT_EQ(kill(demo.pid(), SIGTERM), 0);
  ASSERT_EQ(kill(demo.pid(), SIGCONT), 0);
  EXPECT_EQ(demo.wait(), (ExitStatus{true, 1, 0}));
  close(lock);
  EXPECT_EQ(readFile(container_ / "destinations.json"), demosList);
  const std::string& err = demo.standardError();
  EXPECT_NE(err.find("another host took over " + container_.string()), std::string::npos) << err;
  const std::size_t at = err.find(" are in " + tmp_.string());
  ASSERT_NE(at, std::string::npos) << err;
  const std::size_t start = at + std::string_view(" are in ").size();
  const fs::path saved = err.substr(start, err.find('\n', start) - start);
  EXPECT_EQ(readFile(saved / "destinations.json"), kUsersDestinations);
}

// SIGKILL leaves the demo no time to stop its host: the host ends by itself, and another
// can serve the container.
TEST_F(DemoTest, KilledItLeavesTheContainerFreeForAnotherHost) {
  ExtensionProcess demo("/bin/bash", demoOptions());
  ASSERT_TRUE(eventually([&] { return fs::exists(container_ / "heartbeat"); }));
  // Held still, so that it cannot end by itself and stop its host.
  ASSERT_EQ(kill(demo.pid(), SIGSTOP), 0);
  EXPECT_FALSE(anotherHostCanServe()) << "the demo's host serves the container";
  ASSERT_EQ(kill(demo.pid(), SIGKILL), 0);
  EXPECT_EQ(demo.wait(), (ExitStatus{false, 0, SIGKILL}));
  EXPECT_TRUE(eventually([&] { return anotherHostCanServe(); }));
}

}  // namespace
}  // namespace quelm::testing
