// Failures that the Finder is not told of, through the real extension process: a request
// that is not written and a notification that is not posted each leave one line on the
// extension's standard error, naming what failed and the error and never a selected path
// (a request whose directory alone was not flushed is said to be written, as it is);
// and a session bus that accepts a connection and then never answers holds the action's
// answer for about a second, not for good (nor for several).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/extension_scene.hpp"

namespace quelm::testing::robustness {
namespace {

// A session bus whose daemon has stopped: its socket accepts every connection and never
// says a word. Connections are held open until the object goes.
class SilentBus {
 public:
  SilentBus() : path_(directory_.path() / "silent-bus") {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = path_.string();
    if (listener_ < 0 || path.size() >= sizeof address.sun_path) {
      throw std::runtime_error("cannot make the silent bus's socket");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0) {
      close(listener_);
      throw std::runtime_error("cannot listen on " + path);
    }
    acceptor_ = std::thread([this] {
      for (;;) {
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;  // the listener was shut down
        const std::lock_guard<std::mutex> hold(lock_);
        connections_.push_back(connection);
      }
    });
  }
  ~SilentBus() {
    shutdown(listener_, SHUT_RDWR);  // wakes the acceptor
    acceptor_.join();
    close(listener_);
    for (const int connection : connections_) close(connection);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  TempDir directory_;
  fs::path path_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> connections_;
};

// Kills `pid` unless disarmed within `limit`: a request that is never answered then ends
// the extension's output, and the test fails instead of hanging. Only a fail-safe with a
// generous limit; nothing is asserted about speed.
class Watchdog {
 public:
  Watchdog(pid_t pid, std::chrono::seconds limit)
      : thread_([this, pid, limit] {
          std::unique_lock<std::mutex> hold(lock_);
          if (!disarmed_.wait_for(hold, limit, [this] { return done_; })) {
            fired_ = true;
            kill(pid, SIGKILL);
          }
        }) {}
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Answers whether the watchdog had to kill.
  bool disarm() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    disarmed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex lock_;
  std::condition_variable disarmed_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

enum class Bus {
  daemon,     // a dbus-daemon of the test's own
  silent,     // a socket that accepts and never answers
  missing,    // an address where no socket is
  malformed,  // an address that is none
  unset,      // DBUS_SESSION_BUS_ADDRESS not set
};

struct TraceCase {
  const char* name;
  Bus bus;
  Entry handoff = Entry::absent;  // what stands where the Handoff directory belongs
  bool granted = true;            // whether the bundle grants the container's group
  // What standard error holds: one line for each element, holding every part of it.
  std::vector<std::vector<std::string>> lines;
  bool written = true;               // whether the request file is written
  bool directoryFlushFails = false;  // every flush of a directory fails with EIO
};

// Selected paths that must never show in the log.
constexpr std::string_view kPrivatePart = "private-folder";

TEST(FailureTraceTest, EachFailedWriteOrPostLeavesOneLineAndTheFinderIsAnsweredAllTheSame) {
  const std::vector<std::string> requestFailed = {"QuelmFinderSync: hand-off request ",
                                                  ".json not written: "};
  const std::vector<std::string> postFailed = {
      "QuelmFinderSync: notification com.mirnovask.quelm.handoff not posted: "};
  auto with = [](std::vector<std::string> line, std::vector<std::string> more) {
    line.insert(line.end(), more.begin(), more.end());
    return line;
  };
  const TraceCase cases[] = {
      {"nothing fails: nothing is logged", Bus::daemon, Entry::absent, true, {}},
      {"Handoff is a plain file",
       Bus::daemon,
       Entry::plainFile,
       true,
       {with(requestFailed, {"making the directory: File exists"})},
       false},
      {"no shared container",
       Bus::daemon,
       Entry::absent,
       false,
       {{"QuelmFinderSync: hand-off request not written: ", "no shared container"}},
       false},
      {"no socket at the bus's address",
       Bus::missing,
       Entry::absent,
       true,
       {with(postFailed, {"connecting to the session bus", "No such file or directory",
                          "; the request was written all the same"})}},
      {"a malformed bus address",
       Bus::malformed,
       Entry::absent,
       true,
       {with(postFailed, {R"(connecting to the session bus "garbage": Connection refused)"})}},
      {"no bus address", Bus::unset, Entry::absent, true, {with(postFailed, {"not set"})}},
      {"a bus that never answers",
       Bus::silent,
       Entry::absent,
       true,
       {with(postFailed, {"did not answer"})}},
      {"both fail",
       Bus::silent,
       Entry::plainFile,
       true,
       {with(requestFailed, {"making the directory: File exists"}),
        with(postFailed, {"did not answer"})},
       false},
      {"the directory's flush fails after the rename: the request is written, and said to be",
       Bus::daemon,
       Entry::absent,
       true,
       {{"QuelmFinderSync: hand-off request ",
         ".json written, but its directory was not flushed (flushing the directory: "
         "Input/output error)"}},
       true,
       true},
  };
  DBusSession session;
  SilentBus silent;
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir xdg;
    const fs::path container = containerUnder(xdg.path());
    fs::create_directories(container);
    layOutEntry(container / "Handoff", c.handoff);
    std::optional<std::string> address;  // absent: DBUS_SESSION_BUS_ADDRESS is not set
    switch (c.bus) {
      case Bus::daemon:
        address = session.address();
        break;
      case Bus::silent:
        address = silent.address();
        break;
      case Bus::missing:
        address = "unix:path=" + (xdg.path() / "no-bus").string();
        break;
      case Bus::malformed:
        address = "garbage";
        break;
      case Bus::unset:
        break;
    }
    tools::ExtensionProcess::Options options;
    options.environment = {
        {"XDG_DATA_HOME", xdg.path().string()},
        {"HOME", (xdg.path() / "home").string()},
        {"DBUS_SESSION_BUS_ADDRESS", address},
    };
    if (c.directoryFlushFails) {
      options.environment.emplace_back("LD_PRELOAD", QUELM_DIRECTORY_FLUSH_FAULT);
      // A sanitized build's runtime then no longer comes first, which it allows when told.
      const char* asan = getenv("ASAN_OPTIONS");
      options.environment.emplace_back(
          "ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    }
    options.captureStandardError = true;
    std::optional<DBusSignalListener> listener;
    if (c.bus == Bus::daemon) listener.emplace(session.address());
    tools::ExtensionProcess extension(
        c.granted ? grantedBundle().executable() : ungrantedBundle().executable(), options);

    Watchdog watchdog(extension.pid(), std::chrono::seconds(20));
    const std::string selection =
        selectionOf({"/tmp/" + std::string(kPrivatePart) + "/a.txt", "/tmp/b.txt"});
    const auto sent = std::chrono::steady_clock::now();
    const std::optional<tools::RpcResponse> answer =
        roundTrip(extension, sortRequest(1, selection));
    const auto held = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(answer);
    // The post gives up on a bus that does not answer after about a second; with the write
    // and the answer around it, the action stays well within two and a half.
    if (c.bus == Bus::silent) {
      EXPECT_LT(held, std::chrono::milliseconds(2500))
          << "the action took "
          << std::chrono::duration_cast<std::chrono::milliseconds>(held).count() << " ms";
    }
    EXPECT_EQ(answer->result, "null") << (answer->error ? answer->error->message : "");
    // The next menu is answered too: nothing of the failed post holds the extension.
    EXPECT_TRUE(menuIn(roundTrip(extension, menuRequest(2))));
    EXPECT_FALSE(watchdog.disarm()) << "the extension did not answer within 20 seconds";
    EXPECT_EQ(extension.wait(), kSuccess);

    EXPECT_EQ(readHandoff(container / "Handoff").requests.size(), c.written ? 1u : 0u);
    if (listener) {
      EXPECT_EQ(listener->signalsBeforeSentinel(), std::vector<ReceivedSignal>{handoffSignal()});
    }
    const std::string& error = extension.standardError();
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < error.size();) {
      const std::size_t end = error.find('\n', start);
      ASSERT_NE(end, std::string::npos) << "an unfinished line: " << error;
      lines.push_back(error.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_EQ(lines.size(), c.lines.size()) << error;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      for (const std::string& part : c.lines[i]) {
        EXPECT_NE(lines[i].find(part), std::string::npos)
            << "no \"" << part << "\" in " << lines[i];
      }
    }
    EXPECT_EQ(error.find(kPrivatePart), std::string::npos) << "a selected path is logged";
  }
}

}  // namespace
}  // namespace quelm::testing::robustness
