// A request whose hand-off has returned survives a crash of the machine: the real extension
// writes it under strace, and its system calls show the order that the atomic write needs.
// Killing the process cannot show it, since the page cache survives a process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/extension_scene.hpp"
#include "support/syscall_trace.hpp"

namespace quelm::testing::robustness {
namespace {

using tools::ExtensionProcess;

// The ASAN_OPTIONS of this process with the leak check off: it stops the process's threads
// with ptrace, which a traced process does not allow.
std::string withoutLeakCheck() {
  const char* options = getenv("ASAN_OPTIONS");
  return std::string(options != nullptr ? options : "") + ":detect_leaks=0";
}

TEST(DurabilityTest, ARequestIsFlushedRenamedIntoPlaceAndItsDirectoryFlushedAfter) {
  const std::optional<std::string> strace = usableStrace();
  if (!strace) GTEST_SKIP() << "strace is missing or may not trace here";

  TempDir xdg;
  const fs::path handoff = containerUnder(xdg.path()) / "Handoff";
  fs::create_directories(handoff);
  const fs::path trace = xdg.path() / "trace";
  ExtensionProcess::Options options = extensionOptions(xdg.path());
  options.environment.emplace_back("ASAN_OPTIONS", withoutLeakCheck());
  options.arguments = {"-f",
                       "-y",
                       "-qq",
                       "-o",
                       trace.string(),
                       "-e",
                       kAtomicWriteCalls,
                       grantedBundle().executable().string()};
  ExtensionProcess extension(*strace, options);
  const std::optional<tools::RpcResponse> response =
      roundTrip(extension, sortRequest(1, selectionOf({"/tmp/kept"})));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result, "null");
  EXPECT_EQ(extension.wait(), kSuccess);

  const HandoffContents written = readHandoff(handoff);
  ASSERT_EQ(written.requests.size(), 1u);
  const std::string directory = fs::canonical(handoff).string();
  const std::string name = written.requests[0].id.uuidString() + ".json";
  const std::vector<SystemCall> calls = readSystemCallTrace(trace);
  SCOPED_TRACE("the trace:\n" + shown(calls));

  const AtomicWriteOrder order = atomicWriteOrder(calls, directory, name, isFsync);
  ASSERT_FALSE(order.temporary.empty()) << "no rename into " << name;
  EXPECT_TRUE(order.written) << "the temporary " << order.temporary
                             << " is written before the rename";
  EXPECT_TRUE(order.flushedAfterLastWrite)
      << "the temporary is flushed after its last write, before the rename";
  EXPECT_TRUE(order.directoryFlushedAfterRename) << directory << " is flushed after the rename";
}

// The host's heartbeat is a liveness stamp: atomic, so that the extension never reads half a
// number, but never flushed, which would cost the drive a flush every 5 seconds. The list of
// destinations, which the user would miss after a crash, is flushed.
TEST(DurabilityTest, TheHeartbeatIsRenamedIntoPlaceWithoutAFlushAndTheListWithOne) {
  const std::optional<std::string> strace = usableStrace();
  if (!strace) GTEST_SKIP() << "strace is missing or may not trace here";

  TempDir xdg;
  const fs::path container = containerUnder(xdg.path());
  const fs::path trace = xdg.path() / "trace";
  ExtensionProcess::Options options = extensionOptions(xdg.path());
  options.environment.emplace_back("ASAN_OPTIONS", withoutLeakCheck());
  options.arguments = {"-f",
                       "-y",
                       "-qq",
                       "-o",
                       trace.string(),
                       "-e",
                       kAtomicWriteCalls,
                       (fs::path(QUELM_BINARY_DIR) / "quelm-host").string(),
                       "--group",
                       std::string(kTestAppGroup),
                       "--destination",
                       "Archive"};
  // A serving host, stopped once its heartbeat stands; the lock file names its pid.
  ExtensionProcess host(*strace, options);
  ASSERT_TRUE(eventually([&] { return fs::exists(container / "heartbeat"); }));
  const pid_t pid = std::stoi(readFile(container / "quelm-host.lock"));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(host.wait(), kSuccess);

  const std::string directory = fs::canonical(container).string();
  const std::vector<SystemCall> calls = readSystemCallTrace(trace);
  SCOPED_TRACE("the trace:\n" + shown(calls));
  const AtomicWriteOrder heartbeat = atomicWriteOrder(calls, directory, "heartbeat", isFsync);
  ASSERT_FALSE(heartbeat.temporary.empty()) << "no rename into the heartbeat";
  EXPECT_TRUE(heartbeat.written);
  EXPECT_FALSE(heartbeat.flushedAfterLastWrite) << "the heartbeat's temporary is flushed";
  EXPECT_FALSE(heartbeat.directoryFlushedAfterRename) << "the directory is flushed for it";
  const AtomicWriteOrder list = atomicWriteOrder(calls, directory, "destinations.json", isFsync);
  ASSERT_FALSE(list.temporary.empty()) << "no rename into destinations.json";
  EXPECT_TRUE(list.flushedAfterLastWrite);
}

}  // namespace
}  // namespace quelm::testing::robustness
