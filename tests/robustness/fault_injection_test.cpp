// Faults in the extension's world, one table, each case in a real extension process of its
// own: resource limits that bind part way through a hand-off, and container entries that are
// missing or are not what they should be. Whatever the fault, the extension answers every
// request, leaves no partial or temporary file, leaks no descriptor, posts the hand-off
// notification after every action that had a selection to hand over (as far as a descriptor
// is left to reach the bus with), and goes on serving once the fault is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "support/extension_scene.hpp"

namespace quelm::testing::robustness {
namespace {

using tools::ExitStatus;
using tools::ExtensionProcess;

// What stands where the container should be.
enum class Container {
  directory,
  missing,          // nothing: XDG_DATA_HOME is empty
  plainFile,        // a plain file in the container's place
  underAPlainFile,  // "group-containers" is a plain file
  notGranted,       // the bundle grants no group, so there is no container to find
};

// A limit put on the running extension before the faulted requests, and lifted after them.
enum class Limit {
  none,
  fileSize,         // RLIMIT_FSIZE of `amount` bytes
  freeDescriptors,  // RLIMIT_NOFILE leaving exactly `amount` descriptors free
};

enum class Layout { hint, runningWithArchive, runningWithNoDestination };

struct FaultCase {
  const char* name;
  Container container = Container::directory;
  Entry heartbeat = Entry::freshTime;
  Entry destinations = Entry::archiveList;
  Entry handoff = Entry::absent;
  Limit limit = Limit::none;
  rlim_t amount = 0;
  // What the menu asked under the fault shows.
  Layout menu = Layout::runningWithArchive;
  // Request files in the end: those of the sort and the move made under the fault, and of
  // the sort made after it.
  std::size_t requests = 0;
  // Hand-off signals of the same three actions.
  std::size_t signals = 0;
};

// A selection long enough that its request file passes the smallest file-size limit below
// part way.
const std::string& faultedPath() {
  static const std::string path = "/tmp/faulted/" + std::string(100, 'x');
  return path;
}

// Everything under `root`, by relative path: its type, and a symbolic link's target or a
// small regular file's bytes. Symbolic links are not followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    std::string description;
    switch (status.type()) {
      case fs::file_type::regular: {
        const std::uintmax_t size = fs::file_size(it->path(), error);
        description = size <= 4096 ? "file " + readFile(it->path())
                                   : "file of " + std::to_string(size) + " bytes";
        break;
      }
      case fs::file_type::directory:
        description = "directory";
        break;
      case fs::file_type::symlink:
        description = "symlink to " + fs::read_symlink(it->path(), error).string();
        break;
      case fs::file_type::fifo:
        description = "fifo";
        break;
      case fs::file_type::socket:
        description = "socket";
        break;
      default:
        description = "other";
    }
    entries[fs::relative(it->path(), root).string()] = description;
  }
  return entries;
}

// The descriptors that process `pid` holds open.
std::set<int> openDescriptors(pid_t pid) {
  std::set<int> descriptors;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    descriptors.insert(std::stoi(entry.path().filename().string()));
  }
  return descriptors;
}

// The RLIMIT_NOFILE under which a process that holds `open` can open exactly `free` more.
rlim_t descriptorLimitLeaving(const std::set<int>& open, rlim_t free) {
  for (rlim_t candidate = 0;; ++candidate) {
    if (open.contains(static_cast<int>(candidate))) continue;
    if (free == 0) return candidate;
    --free;
  }
}

tools::Menu expectedMenu(Layout layout) {
  switch (layout) {
    case Layout::hint:
      return hintMenu();
    case Layout::runningWithArchive:
      return runningMenu({"Archive"});
    case Layout::runningWithNoDestination:
      break;
  }
  return runningMenu({});
}

void expectNullResult(ExtensionProcess& extension, const std::string& request) {
  const std::optional<tools::RpcResponse> response = roundTrip(extension, request);
  ASSERT_TRUE(response) << request;
  EXPECT_EQ(response->result, "null")
      << (response->error ? response->error->message : "") << " for " << request;
}

TEST(FaultInjectionTest, EachFaultIsSurvivedWithoutTraceAndTheNotificationFollowsTheActions) {
  using enum Entry;
  const FaultCase cases[] = {
      {.name = "nothing faulty, for comparison", .requests = 3, .signals = 3},
      // Resource limits.
      {.name = "file-size limit 0: the first byte fails (EFBIG)",
       .limit = Limit::fileSize,
       .amount = 0,
       .requests = 1,
       .signals = 3},
      {.name = "file-size limit reached part way through the request (EFBIG)",
       .limit = Limit::fileSize,
       .amount = 64,
       .requests = 1,
       .signals = 3},
      {.name = "no free descriptor (EMFILE): nothing can be read, written or posted",
       .limit = Limit::freeDescriptors,
       .amount = 0,
       .menu = Layout::hint,
       .requests = 1,
       .signals = 1},
      {.name = "one free descriptor (EMFILE part way): reads and posts work, writes do not",
       .limit = Limit::freeDescriptors,
       .amount = 1,
       .requests = 1,
       .signals = 3},
      // The Handoff entry.
      {.name = "Handoff a plain file", .handoff = plainFile, .requests = 0, .signals = 3},
      {.name = "Handoff a dangling symbolic link",
       .handoff = danglingSymlink,
       .requests = 0,
       .signals = 3},
      {.name = "Handoff a FIFO", .handoff = fifo, .requests = 0, .signals = 3},
      {.name = "Handoff under a path component that is a plain file: the container",
       .container = Container::plainFile,
       .heartbeat = absent,
       .destinations = absent,
       .menu = Layout::hint,
       .requests = 0,
       .signals = 2},
      {.name = "Handoff under a path component that is a plain file: group-containers",
       .container = Container::underAPlainFile,
       .heartbeat = absent,
       .destinations = absent,
       .menu = Layout::hint,
       .requests = 0,
       .signals = 2},
      // The container.
      {.name = "container directory missing: made on the way to the request",
       .container = Container::missing,
       .heartbeat = absent,
       .destinations = absent,
       .menu = Layout::hint,
       .requests = 2,
       .signals = 2},
      {.name = "no container granted",
       .container = Container::notGranted,
       .menu = Layout::hint,
       .requests = 0,
       .signals = 2},
      // The heartbeat.
      {.name = "heartbeat a directory",
       .heartbeat = directory,
       .menu = Layout::hint,
       .requests = 3,
       .signals = 3},
      {.name = "heartbeat a FIFO",
       .heartbeat = fifo,
       .menu = Layout::hint,
       .requests = 3,
       .signals = 3},
      {.name = "heartbeat a socket",
       .heartbeat = socket,
       .menu = Layout::hint,
       .requests = 3,
       .signals = 3},
      {.name = "heartbeat a link to /dev/zero",
       .heartbeat = devZero,
       .menu = Layout::hint,
       .requests = 3,
       .signals = 3},
      {.name = "heartbeat a link to /dev/null",
       .heartbeat = devNull,
       .menu = Layout::hint,
       .requests = 3,
       .signals = 3},
      {.name = "heartbeat a sparse file of 100 GiB, too large to hold",
       .heartbeat = hugeSparse,
       .menu = Layout::hint,
       .requests = 3,
       .signals = 3},
      // The destination list: the move finds no destination at its tag.
      {.name = "destinations.json a directory",
       .destinations = directory,
       .menu = Layout::runningWithNoDestination,
       .requests = 2,
       .signals = 2},
      {.name = "destinations.json a FIFO",
       .destinations = fifo,
       .menu = Layout::runningWithNoDestination,
       .requests = 2,
       .signals = 2},
      {.name = "destinations.json a socket",
       .destinations = socket,
       .menu = Layout::runningWithNoDestination,
       .requests = 2,
       .signals = 2},
      {.name = "destinations.json a link to /dev/zero",
       .destinations = devZero,
       .menu = Layout::runningWithNoDestination,
       .requests = 2,
       .signals = 2},
      {.name = "destinations.json a link to /dev/null",
       .destinations = devNull,
       .menu = Layout::runningWithNoDestination,
       .requests = 2,
       .signals = 2},
      {.name = "destinations.json a sparse file of 100 GiB, too large to hold",
       .destinations = hugeSparse,
       .menu = Layout::runningWithNoDestination,
       .requests = 2,
       .signals = 2},
  };

  DBusSession session;
  std::size_t faults = 0;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir xdg;
    const fs::path container = containerUnder(xdg.path());
    switch (c.container) {
      case Container::directory:
      case Container::notGranted:
        fs::create_directories(container);
        break;
      case Container::missing:
        break;
      case Container::plainFile:
        writeFile(container, "a plain file where the container should be\n");
        break;
      case Container::underAPlainFile:
        writeFile(container.parent_path(), "a plain file where group-containers should be\n");
        break;
    }
    layOutEntry(container / "heartbeat", c.heartbeat);
    layOutEntry(container / "destinations.json", c.destinations);
    layOutEntry(container / "Handoff", c.handoff);
    const std::map<std::string, std::string> before = snapshot(xdg.path());

    DBusSignalListener listener(session.address());
    const TestBundle& bundle =
        c.container == Container::notGranted ? ungrantedBundle() : grantedBundle();
    ExtensionProcess extension(bundle.executable(),
                               extensionOptions(xdg.path(), session.address()));
    // Once it answers, the extension has started: its bundle is read. The requests that
    // follow under the fault are made once before it too, acting on nothing (no selection, no
    // destination at the tag), so that the fault meets code that has run before: under the
    // sanitizers, the first check of a virtual call needs descriptors of its own.
    const std::optional<tools::RpcResponse> started =
        roundTrip(extension, rpcRequest("0", "directoryURLs"));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->result, R"(["file:///"])");
    ASSERT_TRUE(menuIn(roundTrip(extension, menuRequest(0))));
    expectNullResult(extension, sortRequest(0, "null"));
    expectNullResult(extension, moveRequest(0, -1, selectionOf({faultedPath()})));
    const std::set<int> descriptors = openDescriptors(extension.pid());

    rlimit lifted{};
    const auto resource = c.limit == Limit::fileSize ? RLIMIT_FSIZE : RLIMIT_NOFILE;
    if (c.limit != Limit::none) {
      ASSERT_EQ(prlimit(extension.pid(), resource, nullptr, &lifted), 0);
      rlimit limited = lifted;
      limited.rlim_cur =
          c.limit == Limit::fileSize ? c.amount : descriptorLimitLeaving(descriptors, c.amount);
      ASSERT_EQ(prlimit(extension.pid(), resource, &limited, nullptr), 0);
    }

    const std::optional<tools::Menu> menu = menuIn(roundTrip(extension, menuRequest(1)));
    EXPECT_EQ(menu, expectedMenu(c.menu));
    expectNullResult(extension, sortRequest(2, selectionOf({faultedPath() + "/sorted"})));
    expectNullResult(extension, moveRequest(3, 0, selectionOf({faultedPath() + "/moved"})));
    EXPECT_EQ(openDescriptors(extension.pid()), descriptors) << "no descriptor is leaked";

    if (c.limit != Limit::none) {
      ASSERT_EQ(prlimit(extension.pid(), resource, &lifted, nullptr), 0);
    }
    expectNullResult(extension, sortRequest(4, selectionOf({"/tmp/after-the-fault"})));
    EXPECT_EQ(listener.signalsBeforeSentinel(),
              std::vector<ReceivedSignal>(c.signals, handoffSignal()));
    EXPECT_EQ(extension.wait(), kSuccess);
    EXPECT_EQ(extension.remainingOutput(), "");

    // The faulty entries stand as they were laid out, and besides them only the request
    // files, the Handoff directory and its parents have appeared.
    const HandoffContents contents = readHandoff(container / "Handoff");
    EXPECT_EQ(contents.requests.size(), c.requests);
    EXPECT_EQ(contents.temporaries, 0u);
    EXPECT_EQ(contents.faults, std::vector<std::string>{});
    const std::map<std::string, std::string> after = snapshot(xdg.path());
    for (const auto& [path, description] : before) {
      const auto found = after.find(path);
      EXPECT_TRUE(found != after.end() && found->second == description)
          << path << " was " << description << ", is "
          << (found == after.end() ? "gone" : found->second);
    }
    const std::string handoff = fs::relative(container / "Handoff", xdg.path()).string();
    const std::set<std::string> madeOnTheWay = {
        fs::relative(container.parent_path(), xdg.path()).string(),
        fs::relative(container, xdg.path()).string(), handoff};
    for (const auto& [path, description] : after) {
      if (before.contains(path)) continue;
      const bool request = path.starts_with(handoff + "/") && path.ends_with(".json");
      const bool directory = madeOnTheWay.contains(path) && description == "directory";
      EXPECT_TRUE(request || directory) << "left behind: " << path << ", " << description;
    }
    if (c.limit != Limit::none || c.container != Container::directory || c.heartbeat != freshTime ||
        c.destinations != archiveList || c.handoff != absent) {
      ++faults;
    }
  }
  std::cout << "[ figures  ] " << faults << " faults injected, each in its own extension "
            << "process, with a menu, a sort and a move under the fault and a sort after it\n";
}

// The virtual memory size of the running process `pid` in bytes (VmSize).
rlim_t virtualMemoryBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  ADD_FAILURE() << "no VmSize for " << pid;
  return RLIM_INFINITY;
}

// Memory that runs out in the middle of a request: a destination list of 48 MiB, which the
// extension reads whole, under an address-space limit 16 MiB above what the extension
// holds. The request gets an error answer, and the next one, with a small list, is served.
TEST(FaultInjectionTest, ARequestThatMemoryCannotHoldGetsAnErrorAndTheNextIsServed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer ends the process on an allocation that fails";
#endif
  TempDir xdg;
  const fs::path container = containerUnder(xdg.path());
  layOutEntry(container / "heartbeat", Entry::futureTime);
  writeFile(container / "destinations.json", std::string(std::size_t{48} << 20, ' '));
  ExtensionProcess extension(grantedBundle().executable(), extensionOptions(xdg.path()));
  const std::optional<tools::RpcResponse> started =
      roundTrip(extension, rpcRequest("0", "directoryURLs"));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->result, R"(["file:///"])");

  rlimit limited{};
  ASSERT_EQ(prlimit(extension.pid(), RLIMIT_AS, nullptr, &limited), 0);
  limited.rlim_cur = virtualMemoryBytes(extension.pid()) + (rlim_t{16} << 20);
  ASSERT_EQ(prlimit(extension.pid(), RLIMIT_AS, &limited, nullptr), 0);
  const std::optional<tools::RpcResponse> refused = roundTrip(extension, menuRequest(1));
  ASSERT_TRUE(refused) << "the extension stopped serving";
  EXPECT_EQ(refused->id, "1");
  ASSERT_TRUE(refused->error) << *refused->result;
  EXPECT_EQ(refused->error->code, -32603);
  EXPECT_EQ(refused->error->message, "out of memory");

  layOutEntry(container / "destinations.json", Entry::archiveList);
  EXPECT_EQ(menuIn(roundTrip(extension, menuRequest(2))), runningMenu({"Archive"}));
  EXPECT_EQ(extension.wait(), kSuccess);
}

}  // namespace
}  // namespace quelm::testing::robustness
