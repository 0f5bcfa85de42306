#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/atomic_write.hpp"
#include "platform/file_manager.hpp"
#include "support/temp_dir.hpp"

namespace quelm::platform {
namespace {

namespace fs = std::filesystem;
using ::quelm::testing::entriesOf;
using ::quelm::testing::permissionsOf;
using ::quelm::testing::readFile;
using ::quelm::testing::TempDir;
using ::quelm::testing::writeFile;

URL fileURL(const fs::path& path) {
  return URL::fileURL(path.string(), DirectoryHint::inferFromPath);
}

ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// ---- createDirectoryAtURL

TEST(CreateDirectoryTest, CreatesOrAcceptsDirectoriesAndRefusesAnythingElse) {
  using Setup = std::function<void(const fs::path& root)>;
  const Setup nothing = [](const fs::path&) {};
  const Setup directoryA = [](const fs::path& root) { fs::create_directory(root / "a"); };
  const Setup fileF = [](const fs::path& root) { writeFile(root / "f", "keep"); };
  const Setup linkToDirectory = [](const fs::path& root) {
    fs::create_directory(root / "real");
    fs::create_directory_symlink(root / "real", root / "link");
  };
  const Setup danglingLink = [](const fs::path& root) {
    fs::create_symlink(root / "nowhere", root / "link");
  };
  struct Case {
    const char* name;
    Setup setup;
    const char* path;  // relative to the root
    bool withIntermediateDirectories;
    bool succeeds;
    std::vector<const char*> madeDirectories;  // must exist afterwards with mode 0700
  };
  const Case cases[] = {
      {"new directory", nothing, "a", false, true, {"a"}},
      {"new directory with intermediates", nothing, "a", true, true, {"a"}},
      {"missing parents are made", nothing, "a/b/c", true, true, {"a", "a/b", "a/b/c"}},
      {"missing parent, no intermediates", nothing, "a/b", false, false, {}},
      {"existing parent, no intermediates", directoryA, "a/b", false, true, {"a/b"}},
      {"existing directory", directoryA, "a", true, true, {}},
      {"existing directory, no intermediates", directoryA, "a", false, true, {}},
      {"existing directory named with a slash", directoryA, "a/", true, true, {}},
      {"new directory named with a slash", nothing, "a/b/", true, true, {"a", "a/b"}},
      {"symbolic link to a directory", linkToDirectory, "link", true, true, {}},
      {"below a symbolic link to a directory", linkToDirectory, "link/x", true, true, {"real/x"}},
      {"regular file in the way", fileF, "f", true, false, {}},
      {"regular file as a parent", fileF, "f/b", true, false, {}},
      {"dangling symbolic link in the way", danglingLink, "link", true, false, {}},
      {"dangling symbolic link as a parent", danglingLink, "link/b", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.setup(root.path());
    const std::set<std::string> before = entriesOf(root.path());

    errno = 0;
    const bool created =
        createDirectoryAtURL(fileURL(root.path() / c.path), c.withIntermediateDirectories);
    const int error = errno;
    EXPECT_EQ(created, c.succeeds);
    // A failure says why, as the tools' messages pass it on.
    if (!c.succeeds) {
      EXPECT_NE(error, 0);
    }
    for (const char* made : c.madeDirectories) {
      SCOPED_TRACE(made);
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(root.path() / made)));
      EXPECT_EQ(permissionsOf(root.path() / made), 0700u);
    }
    if (!c.succeeds) {
      EXPECT_EQ(entriesOf(root.path()), before) << "a failed creation leaves nothing behind";
      EXPECT_FALSE(fs::exists(root.path() / "nowhere"));
    }
    if (fs::is_regular_file(root.path() / "f")) {
      EXPECT_EQ(readFile(root.path() / "f"), "keep");
    }
  }
}

TEST(CreateDirectoryTest, FailsWhereTheUserMayNotWrite) {
  TempDir root;
  const fs::path locked = root.path() / "locked";
  fs::create_directory(locked);
  EXPECT_TRUE(::quelm::testing::runBoundByPermissions(locked, [&] {
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    return !createDirectoryAtURL(fileURL(locked / "a" / "b"), true);
  }));
  EXPECT_FALSE(fs::exists(locked / "a"));
}

// ---- writeDataAtomically

TEST(WriteDataAtomicallyTest, WritesTheWholeFileWithMode0600AndNothingElse) {
  const std::string cases[] = {
      "", "{}", std::string("nul\0inside", 10),
      std::string(3 * 1024 * 1024 + 17, 'x'),  // more than one write may take
  };
  for (const Durability durability : {Durability::flushed, Durability::atomicOnly}) {
    for (const std::string& data : cases) {
      SCOPED_TRACE(data.size());
      SCOPED_TRACE(durability == Durability::flushed ? "flushed" : "atomic only");
      TempDir root;
      const fs::path target = root.path() / "request.json";
      const AtomicWriteResult written = writeDataAtomically(data, fileURL(target), durability);
      ASSERT_TRUE(written) << written.failure;
      EXPECT_EQ(written.outcome, AtomicWriteResult::Outcome::written);
      EXPECT_EQ(written.failure, "");
      EXPECT_EQ(readFile(target), data);
      EXPECT_EQ(permissionsOf(target), 0600u);
      EXPECT_EQ(entriesOf(root.path()), std::set<std::string>{"request.json"});
    }
  }
}

TEST(WriteDataAtomicallyTest, ReplacesAnExistingFileByRenamingOverIt) {
  TempDir root;
  const fs::path target = root.path() / "request.json";
  writeFile(root.path() / "other.json", "other");
  writeFile(target, std::string(10000, 'o'));
  const ino_t oldInode = inodeOf(target);

  ASSERT_TRUE(writeDataAtomically("new", fileURL(target)));
  EXPECT_EQ(readFile(target), "new");
  EXPECT_NE(inodeOf(target), oldInode) << "the old file was rewritten in place";
  EXPECT_EQ(readFile(root.path() / "other.json"), "other");
  EXPECT_EQ(entriesOf(root.path()), (std::set<std::string>{"other.json", "request.json"}));
}

TEST(WriteDataAtomicallyTest, ReplacesASymbolicLinkNotWhatItPointsTo) {
  TempDir root;
  const fs::path target = root.path() / "request.json";
  writeFile(root.path() / "elsewhere", "untouched");
  fs::create_symlink(root.path() / "elsewhere", target);

  ASSERT_TRUE(writeDataAtomically("new", fileURL(target)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(readFile(root.path() / "elsewhere"), "untouched");
}

TEST(WriteDataAtomicallyTest, FailsWithoutLeavingAnythingBehind) {
  using Setup = std::function<void(const fs::path& root)>;
  struct Case {
    const char* name;
    Setup setup;
    const char* target;  // relative to the root
  };
  const Case cases[] = {
      {"missing directory", [](const fs::path&) {}, "missing/request.json"},
      {"a file as the directory", [](const fs::path& root) { writeFile(root / "f", "keep"); },
       "f/request.json"},
      {"a directory in the way",
       [](const fs::path& root) { writeFile(root / "request.json" / "inner", "keep"); },
       "request.json"},
      {"a URL that names a directory", [](const fs::path&) {}, "request.json/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.setup(root.path());
    const std::set<std::string> before = entriesOf(root.path());
    const AtomicWriteResult written = writeDataAtomically("data", fileURL(root.path() / c.target));
    EXPECT_EQ(written.outcome, AtomicWriteResult::Outcome::failed);
    EXPECT_FALSE(written.inPlace());
    EXPECT_NE(written.failure, "");
    EXPECT_EQ(entriesOf(root.path()), before);
    if (fs::is_directory(root.path() / "request.json")) {
      EXPECT_EQ(entriesOf(root.path() / "request.json"), std::set<std::string>{"inner"});
    }
  }
}

TEST(WriteDataAtomicallyTest, FailsInADirectoryTheUserMayNotWrite) {
  TempDir root;
  const fs::path locked = root.path() / "locked";
  fs::create_directory(locked);
  EXPECT_TRUE(::quelm::testing::runBoundByPermissions(locked, [&] {
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    return !writeDataAtomically("data", fileURL(locked / "request.json"));
  }));
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_TRUE(entriesOf(locked).empty());
}

// What a watcher of the directory sees during one write: the names created, and the
// renames from one name to another.
struct DirectoryEvents {
  std::vector<std::string> created;
  std::vector<std::string> movedFrom;
  std::vector<std::string> movedTo;
};

DirectoryEvents watchWhile(const fs::path& directory, const std::function<void()>& action) {
  DirectoryEvents events;
  const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watcher < 0 ||
      inotify_add_watch(watcher, directory.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
    ADD_FAILURE() << "inotify: " << strerror(errno);
    if (watcher >= 0) close(watcher);
    return events;
  }
  action();
  // The kernel queues each event within the call that causes it, so all are there now.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(watcher, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      const std::string name = event->len > 0 ? event->name : "";
      if (event->mask & IN_CREATE) events.created.push_back(name);
      if (event->mask & IN_MOVED_FROM) events.movedFrom.push_back(name);
      if (event->mask & IN_MOVED_TO) events.movedTo.push_back(name);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watcher);
  return events;
}

TEST(WriteDataAtomicallyTest, GoesThroughAHiddenTemporaryThatNoJsonScanMatches) {
  const std::string names[] = {
      "9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B7.json",
      std::string(250, 'n') + ".json",  // the longest name a directory entry can have
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    TempDir root;
    const DirectoryEvents events = watchWhile(root.path(), [&] {
      EXPECT_TRUE(writeDataAtomically("data", fileURL(root.path() / name)));
    });
    ASSERT_EQ(events.created.size(), 1u) << "exactly one temporary is created";
    const std::string& temporary = events.created.front();
    EXPECT_NE(temporary, name);
    EXPECT_EQ(temporary.front(), '.');
    EXPECT_FALSE(temporary.ends_with(".json")) << temporary;
    EXPECT_TRUE(isAtomicWriteTemporaryName(temporary))
        << temporary << " is not what quelm-host takes for a temporary";
    EXPECT_EQ(events.movedFrom, std::vector<std::string>{temporary});
    EXPECT_EQ(events.movedTo, std::vector<std::string>{name});
    EXPECT_EQ(entriesOf(root.path()), std::set<std::string>{name});
    EXPECT_EQ(readFile(root.path() / name), "data");
  }
}

// Exit statuses of the child in the file-size test.
enum ChildStatus {
  kChildAsExpected = 0,
  kChildWrongResult = 1,
  kChildSignalLeftPending = 2,
  kChildSignalMaskChanged = 3,
  kChildSetupFailed = 4,
};

TEST(WriteDataAtomicallyTest, AWriteCutShortByTheFileSizeLimitFailsAndLeavesNoTrace) {
  constexpr rlim_t kLimit = 4096;
  struct Case {
    std::size_t size;
    bool succeeds;
  };
  const Case cases[] = {
      {kLimit, true},       // fits exactly
      {kLimit + 1, false},  // the first write comes back short, the next is refused
      {1024 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir root;
    const fs::path target = root.path() / "request.json";
    writeFile(target, "old");
    const std::string data(c.size, 'd');

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The limit binds this child alone. By default, going past it raises SIGXFSZ, which
      // ends the process; the write must fail instead, and leave the signal state as it was.
      rlimit limit{};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = kLimit;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kChildSetupFailed);
      sigset_t maskBefore;
      pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);

      const bool written = static_cast<bool>(writeDataAtomically(data, fileURL(target)));

      sigset_t maskAfter;
      sigset_t pending;
      pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
      sigpending(&pending);
      if (written != c.succeeds) _exit(kChildWrongResult);
      if (sigismember(&pending, SIGXFSZ)) _exit(kChildSignalLeftPending);
      for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&maskBefore, signal) != sigismember(&maskAfter, signal)) {
          _exit(kChildSignalMaskChanged);
        }
      }
      _exit(kChildAsExpected);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status))
        << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), kChildAsExpected);
    EXPECT_EQ(readFile(target), c.succeeds ? data : "old");
    EXPECT_EQ(entriesOf(root.path()), std::set<std::string>{"request.json"});
  }
}

}  // namespace
}  // namespace quelm::platform
