// The atomic writer as the macOS build compiles it: its flush takes the F_FULLFSYNC road
// (this build gives the constant macOS's number, see cmake/gnustep.cmake). A child process,
// this test binary itself, writes one file under strace, and its system calls show the
// order that a crash needs. The modes and the temporary's name are checked by the writer's
// own tests (tests/platform/file_write_test.cpp), which this build runs too.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/syscall_trace.hpp"
#include "support/temp_dir.hpp"

namespace quelm::testing::apple {
namespace {

namespace fs = std::filesystem;

static_assert(F_FULLFSYNC == 51, "the F_FULLFSYNC that the trace recognises is macOS's");

TEST(AppleAtomicWriteTest, TheTemporaryIsFullyFlushedBeforeTheRenameAndTheDirectoryAfter) {
  const std::optional<std::string> strace = usableStrace();
  if (!strace) GTEST_SKIP() << "strace is missing or may not trace here";
  TempDir root;
  TempDir traces;
  const fs::path target = root.path() / "9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B7.json";
  const fs::path trace = traces.path() / "trace";
  const ScopedEnv writeTarget("QUELM_APPLE_TEST_ATOMIC_WRITE", target.c_str());
  const std::string command = *strace + " -f -y -qq -o '" + trace.string() + "' -e " +
                              kAtomicWriteCalls + " '" +
                              fs::read_symlink("/proc/self/exe").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(readFile(target), "data");
  EXPECT_EQ(permissionsOf(target), 0600u);

  const std::vector<SystemCall> calls = readSystemCallTrace(trace);
  SCOPED_TRACE("the trace:\n" + shown(calls));
  const std::string directory = fs::canonical(root.path()).string();
  const std::string name = target.filename().string();

  const AtomicWriteOrder full = atomicWriteOrder(calls, directory, name, isFullFsync);
  ASSERT_FALSE(full.temporary.empty()) << "no rename into " << name;
  EXPECT_TRUE(full.written) << "the temporary " << full.temporary << " is written";
  EXPECT_TRUE(full.flushedAfterLastWrite)
      << "fcntl(F_FULLFSYNC) on the temporary after its last write, before the rename";
  EXPECT_TRUE(full.directoryFlushedAfterRename)
      << "fcntl(F_FULLFSYNC) on " << directory << " after the rename";

  // Linux refuses the command it does not know, and the writer falls back to fsync, as it
  // does on a macOS file system that offers no F_FULLFSYNC: the flushes are there all the same.
  const AtomicWriteOrder fallback = atomicWriteOrder(calls, directory, name, isFsync);
  EXPECT_TRUE(fallback.flushedAfterLastWrite);
  EXPECT_TRUE(fallback.directoryFlushedAfterRename);
}

}  // namespace
}  // namespace quelm::testing::apple
