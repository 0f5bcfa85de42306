// The sandbox, seen from outside: the real extension reads and writes inside its container,
// also through links that stay there, and reaches nothing outside it, also not through a
// symbolic link placed in the container; a hard link is a name in the container, and read. Where the kernel has no Landlock, it serves unconfined.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/extension_scene.hpp"

namespace quelm::testing {
namespace {

namespace fs = std::filesystem;
using tools::ExtensionProcess;

// XDG_DATA_HOME with the granted container below it and a place beside the container,
// "outside", that the extension must not reach; a session bus and a listener on it.
class Surroundings {
 public:
  Surroundings() : listener_(session_.address()) {}

  const fs::path& xdg() const { return xdg_.path(); }
  fs::path container() const { return containerUnder(xdg_.path()); }
  fs::path outside() const { return xdg_.path() / "outside"; }
  DBusSignalListener& listener() { return listener_; }

  ExtensionProcess::Options options() const {
    ExtensionProcess::Options options = extensionOptions(xdg_.path(), session_.address());
    options.captureStandardError = true;
    return options;
  }
  std::unique_ptr<ExtensionProcess> start() const {
    return std::make_unique<ExtensionProcess>(grantedBundle().executable(), options());
  }

 private:
  TempDir xdg_;
  DBusSession session_;
  DBusSignalListener listener_;
};

std::optional<tools::Menu> askMenu(ExtensionProcess& extension, std::int64_t id = 1) {
  return menuIn(roundTrip(extension, menuRequest(id)));
}

// Sorts one file and checks that the action answered null.
void sortOneFile(ExtensionProcess& extension, std::int64_t id) {
  const std::optional<tools::RpcResponse> response =
      roundTrip(extension, sortRequest(id, selectionOf({"/tmp/chosen"})));
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->error) << response->error->message;
  EXPECT_EQ(response->result, "null");
}

// Ends the extension and checks that it ended well and said nothing.
void expectQuietEnd(ExtensionProcess& extension) {
  EXPECT_EQ(extension.wait(), kSuccess);
  EXPECT_EQ(extension.standardError(), "");
}

struct ReadCase {
  const char* name;
  // Lays out the container (which does not exist yet) and what lies around it.
  void (*layOut)(const Surroundings&);
  std::optional<std::vector<std::string>> running;  // absent: the hint
};

void freshHeartbeatAt(const fs::path& path) {
  fs::create_directories(path.parent_path());
  writeFile(path, heartbeatAged(0));
}

TEST(SandboxEndToEndTest, TheMenuReadsInsideTheContainerAndNothingOutside) {
  const ReadCase cases[] = {
      {"the heartbeat a link to a fresh heartbeat outside",
       [](const Surroundings& s) {
         freshHeartbeatAt(s.outside() / "heartbeat");
         fs::create_directories(s.container());
         fs::create_symlink(s.outside() / "heartbeat", s.container() / "heartbeat");
       },
       std::nullopt},
      {"the heartbeat a link through a directory link that leads outside",
       [](const Surroundings& s) {
         freshHeartbeatAt(s.outside() / "heartbeat");
         fs::create_directories(s.container());
         fs::create_directory_symlink(s.outside(), s.container() / "via");
         fs::create_symlink("via/heartbeat", s.container() / "heartbeat");
       },
       std::nullopt},
      {"the heartbeat a link to a fresh heartbeat inside",
       [](const Surroundings& s) {
         freshHeartbeatAt(s.container() / "kept" / "heartbeat");
         fs::create_symlink("kept/heartbeat", s.container() / "heartbeat");
       },
       std::vector<std::string>{}},
      {"the destination list a link to one outside",
       [](const Surroundings& s) {
         freshHeartbeatAt(s.container() / "heartbeat");
         writeFile(s.outside() / "destinations.json", destinationsJSON({"Outside"}));
         fs::create_symlink(s.outside() / "destinations.json", s.container() / "destinations.json");
       },
       std::vector<std::string>{}},
      {"the destination list a link to one inside",
       [](const Surroundings& s) {
         freshHeartbeatAt(s.container() / "heartbeat");
         writeFile(s.container() / "lists" / "current.json", destinationsJSON({"Inside"}));
         fs::create_symlink("lists/current.json", s.container() / "destinations.json");
       },
       std::vector<std::string>{"Inside"}},
      {"the destination list a hard link to one outside: a name in the container, read",
       [](const Surroundings& s) {
         freshHeartbeatAt(s.container() / "heartbeat");
         writeFile(s.outside() / "destinations.json", destinationsJSON({"Linked"}));
         fs::create_hard_link(s.outside() / "destinations.json",
                              s.container() / "destinations.json");
       },
       std::vector<std::string>{"Linked"}},
      {"the container a link to a directory elsewhere: served where it leads",
       [](const Surroundings& s) {
         freshHeartbeatAt(s.xdg() / "elsewhere" / "heartbeat");
         writeFile(s.xdg() / "elsewhere" / "destinations.json", destinationsJSON({"There"}));
         fs::create_directories(s.container().parent_path());
         fs::create_directory_symlink(s.xdg() / "elsewhere", s.container());
       },
       std::vector<std::string>{"There"}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Surroundings surroundings;
    c.layOut(surroundings);
    const std::unique_ptr<ExtensionProcess> extension = surroundings.start();
    EXPECT_EQ(askMenu(*extension), c.running ? runningMenu(*c.running) : hintMenu());
    expectQuietEnd(*extension);
  }
}

TEST(SandboxEndToEndTest, AHandoffLinkedOutsideGetsNoFileWhileTheActionAnswersAndSignals) {
  Surroundings surroundings;
  fs::create_directories(surroundings.container());
  fs::create_directories(surroundings.outside());
  fs::create_directory_symlink(surroundings.outside(), surroundings.container() / "Handoff");
  const std::unique_ptr<ExtensionProcess> extension = surroundings.start();

  sortOneFile(*extension, 1);
  EXPECT_EQ(surroundings.listener().waitForSignals(1),
            std::vector<ReceivedSignal>{handoffSignal()});
  EXPECT_EQ(extension->wait(), kSuccess);
  EXPECT_EQ(entriesOf(surroundings.outside()), std::set<std::string>{});
  const std::string& said = extension->standardError();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "the failed write, once: " << said;
  EXPECT_NE(said.find("not written"), std::string::npos) << said;
}

TEST(SandboxEndToEndTest, AHandoffLinkedInsideTheContainerIsWrittenWhereItLeads) {
  Surroundings surroundings;
  fs::create_directories(surroundings.container() / "requests");
  fs::create_directory_symlink("requests", surroundings.container() / "Handoff");
  const std::unique_ptr<ExtensionProcess> extension = surroundings.start();

  sortOneFile(*extension, 1);
  EXPECT_EQ(surroundings.listener().waitForSignals(1).size(), 1u);
  expectQuietEnd(*extension);
  const HandoffContents written = readHandoff(surroundings.container() / "requests");
  EXPECT_EQ(written.requests.size(), 1u);
  EXPECT_EQ(written.faults, std::vector<std::string>{});
}

// Splits what the extension said into its lines.
std::vector<std::string> linesOf(const std::string& said) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < said.size();) {
    std::size_t end = said.find('\n', start);
    if (end == std::string::npos) end = said.size();
    lines.push_back(said.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// An extension started before its container exists makes the container and every missing
// directory above it, private to the user, and from its first moment reaches that alone: a
// read and a write beside it fail, in the data directory as in the home above it, also
// through a link placed in the container.
TEST(SandboxEndToEndTest, AnExtensionStartedWithoutItsContainerMakesItAndReachesNothingBeside) {
  struct Case {
    const char* name;
    bool dataUnderHome;  // XDG_DATA_HOME unset, and HOME without .local/share
  };
  for (const Case c : {Case{"XDG_DATA_HOME without group-containers", false},
                       Case{"HOME without .local/share", true}}) {
    SCOPED_TRACE(c.name);
    Surroundings surroundings;
    const fs::path home = surroundings.xdg() / "home";
    const fs::path existing = c.dataUnderHome ? home : surroundings.xdg();
    const fs::path container =
        c.dataUnderHome ? containerUnder(home / ".local" / "share") : surroundings.container();
    const fs::path outside = existing / "outside";
    freshHeartbeatAt(outside / "heartbeat");
    fs::create_directories(outside / "requests");
    ExtensionProcess::Options options = surroundings.options();
    for (auto& [name, value] : options.environment) {
      if (c.dataUnderHome && name == "XDG_DATA_HOME") value.reset();
    }
    ExtensionProcess extension(grantedBundle().executable(), options);
    EXPECT_EQ(askMenu(extension, 1), hintMenu()) << "an empty container";
    for (fs::path made = container; made != existing; made = made.parent_path()) {
      SCOPED_TRACE(made);
      EXPECT_TRUE(fs::is_directory(made));
      EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    }

    // A read from beside the container fails: the heartbeat there does not count.
    fs::create_symlink(outside / "heartbeat", container / "heartbeat");
    EXPECT_EQ(askMenu(extension, 2), hintMenu()) << "a heartbeat beside the container";
    // A write beside the container fails: no request reaches it.
    fs::create_directory_symlink(outside / "requests", container / "Handoff");
    sortOneFile(extension, 3);
    EXPECT_EQ(entriesOf(outside / "requests"), std::set<std::string>{});

    // Inside the container, both go through.
    fs::remove(container / "heartbeat");
    fs::remove(container / "Handoff");
    freshHeartbeatAt(container / "heartbeat");
    EXPECT_EQ(askMenu(extension, 4), runningMenu({}));
    sortOneFile(extension, 5);
    EXPECT_EQ(extension.wait(), kSuccess);
    EXPECT_EQ(readHandoff(container / "Handoff").requests.size(), 1u);
    const std::vector<std::string> lines = linesOf(extension.standardError());
    ASSERT_EQ(lines.size(), 1u) << "the write beside the container, once";
    EXPECT_NE(lines[0].find("not written"), std::string::npos) << lines[0];
  }
}

// The sandbox grants the container that stood there at the start, not its path: once that
// one is removed, a container made again in its place is out of reach. The lookup says so
// once in the log; each hand-off that cannot be written then says that it was not.
TEST(SandboxEndToEndTest, AContainerRemovedUnderTheExtensionIsOutOfReachAndTheLogSaysWhy) {
  for (const bool madeAgain : {false, true}) {
    SCOPED_TRACE(madeAgain ? "removed and made again" : "removed");
    Surroundings surroundings;
    freshHeartbeatAt(surroundings.container() / "heartbeat");
    const std::unique_ptr<ExtensionProcess> extension = surroundings.start();
    EXPECT_EQ(askMenu(*extension, 1), runningMenu({}));

    fs::remove_all(surroundings.container());
    if (madeAgain) freshHeartbeatAt(surroundings.container() / "heartbeat");
    EXPECT_EQ(askMenu(*extension, 2), hintMenu());
    sortOneFile(*extension, 3);
    sortOneFile(*extension, 4);
    EXPECT_EQ(extension->wait(), kSuccess);
    EXPECT_FALSE(fs::exists(surroundings.container() / "Handoff"));

    const std::vector<std::string> lines = linesOf(extension->standardError());
    ASSERT_EQ(lines.size(), 3u) << "the removal once, then each hand-off: "
                                << extension->standardError();
    EXPECT_EQ(lines[0], "QuelmFinderSync: the shared container " +
                            surroundings.container().string() +
                            " was removed after the extension started, and the sandbox grants "
                            "only the one that stood there: start the extension again to reach "
                            "the new one");
    for (const std::string& line : {lines[1], lines[2]}) {
      EXPECT_TRUE(line.starts_with("QuelmFinderSync: hand-off request ")) << line;
      EXPECT_NE(line.find(".json not written: "), std::string::npos) << line;
    }
  }
}

// Starts the extension from a thread on which Landlock's first system call fails with
// ENOSYS, as on a kernel without Landlock; the child inherits the thread's filter.
std::unique_ptr<ExtensionProcess> startWithoutLandlock(const Surroundings& surroundings) {
  std::unique_ptr<ExtensionProcess> extension;
  std::thread([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
    extension = surroundings.start();
  }).join();
  return extension;
}

TEST(SandboxEndToEndTest, WithoutLandlockTheExtensionServesUnconfinedAndSaysSoOnce) {
  Surroundings surroundings;
  freshHeartbeatAt(surroundings.outside() / "heartbeat");
  fs::create_directories(surroundings.container());
  fs::create_symlink(surroundings.outside() / "heartbeat", surroundings.container() / "heartbeat");
  const std::unique_ptr<ExtensionProcess> extension = startWithoutLandlock(surroundings);
  ASSERT_TRUE(extension);

  EXPECT_EQ(askMenu(*extension, 1), runningMenu({})) << "the link is followed, unconfined";
  sortOneFile(*extension, 2);
  EXPECT_EQ(askMenu(*extension, 3), runningMenu({}));
  EXPECT_EQ(extension->wait(), kSuccess);
  EXPECT_EQ(readHandoff(surroundings.container() / "Handoff").requests.size(), 1u);
  const std::string& said = extension->standardError();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("without the sandbox"), std::string::npos) << said;
}

// Under a descriptor limit that leaves the ruleset its descriptor and no other, no path
// can be opened to be granted: the extension serves confined to nothing, and says so once.
TEST(SandboxEndToEndTest, ConfinedToNothingUnderADescriptorLimitTheExtensionSaysSo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' checks open descriptors of their own, which the limit denies";
#endif
  Surroundings surroundings;
  freshHeartbeatAt(surroundings.container() / "heartbeat");
  ExtensionProcess::Options options = surroundings.options();
  options.arguments = {"-c", "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 4 && exec \"$0\"",
                       grantedBundle().executable().string()};
  ExtensionProcess extension("/bin/sh", options);
  EXPECT_EQ(askMenu(extension), hintMenu()) << "the heartbeat is out of reach";
  EXPECT_EQ(extension.wait(), kSuccess);
  EXPECT_EQ(extension.standardError(),
            "QuelmFinderSync: serving confined to nothing: no path that it needs could be opened "
            "to be granted (Too many open files)\n");
}

}  // namespace
}  // namespace quelm::testing
