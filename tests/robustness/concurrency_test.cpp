// Several processes at once: extensions handing off side by side into one container, and
// extensions answering menus while another process replaces the files they read, over and
// over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/extension_scene.hpp"

namespace quelm::testing::robustness {
namespace {

using tools::ExitStatus;
using tools::ExtensionProcess;
using tools::Menu;

// ---- Hand-offs side by side ----

TEST(ConcurrencyTest, EightExtensionsMakingAHundredHandOffsEachGiveEightHundredRequests) {
  constexpr int kProcesses = 8;
  constexpr int kHandOffs = 100;
  TempDir xdg;
  const fs::path container = containerUnder(xdg.path());

  std::vector<std::unique_ptr<ExtensionProcess>> extensions;
  for (int process = 0; process < kProcesses; ++process) {
    extensions.push_back(std::make_unique<ExtensionProcess>(grantedBundle().executable(),
                                                            extensionOptions(xdg.path())));
  }
  // Every extension is handed all its actions before any answer is read, so that all of them
  // write at the same time.
  std::set<std::string> expectedPaths;
  for (int handOff = 0; handOff < kHandOffs; ++handOff) {
    for (int process = 0; process < kProcesses; ++process) {
      const std::string path =
          "/tmp/process-" + std::to_string(process) + "/hand-off-" + std::to_string(handOff);
      expectedPaths.insert(path);
      extensions[static_cast<std::size_t>(process)]->sendLine(
          sortRequest(handOff, selectionOf({path})));
    }
  }
  for (int process = 0; process < kProcesses; ++process) {
    SCOPED_TRACE("process " + std::to_string(process));
    ExtensionProcess& extension = *extensions[static_cast<std::size_t>(process)];
    for (int handOff = 0; handOff < kHandOffs; ++handOff) {
      const std::optional<tools::RpcResponse> response = nextResponse(extension);
      ASSERT_TRUE(response);
      EXPECT_EQ(response->id, std::to_string(handOff));
      EXPECT_EQ(response->result, "null");
    }
    EXPECT_EQ(extension.wait(), kSuccess);
  }

  const HandoffContents contents = readHandoff(container / "Handoff");
  EXPECT_EQ(contents.faults, std::vector<std::string>{});
  EXPECT_EQ(contents.temporaries, 0u);
  ASSERT_EQ(contents.requests.size(), static_cast<std::size_t>(kProcesses * kHandOffs));
  std::set<std::string> ids;
  std::set<std::string> paths;
  for (const container::HandoffRequest& request : contents.requests) {
    ids.insert(request.id.uuidString());
    ASSERT_EQ(request.paths.size(), 1u);
    paths.insert(request.paths.front());
    EXPECT_EQ(request.destinationID, std::nullopt);
  }
  EXPECT_EQ(ids.size(), contents.requests.size()) << "every request has its own id";
  EXPECT_EQ(paths, expectedPaths) << "every hand-off has its own request";
  std::cout << "[ figures  ] " << kProcesses << " processes x " << kHandOffs
            << " hand-offs: " << contents.requests.size() << " distinct, whole request files\n";
}

// ---- Menus while the container's files are replaced ----

// The test program itself, run again with these variables set, becomes a writer that
// replaces the heartbeat and destinations.json in a container over and over, in the way the
// first variable names, until its standard input ends.
constexpr const char* kWriterVariable = "QUELM_TEST_CONTAINER_WRITER";
constexpr const char* kWriterDirectoryVariable = "QUELM_TEST_CONTAINER_WRITER_DIRECTORY";
constexpr std::string_view kWriterReady = "writer ready";

enum class Replacement {
  rename,            // a new file renamed over the old one: a reader sees one or the other
  truncateAndWrite,  // the file emptied and written again: a reader may see it in between
};

constexpr std::string_view replacementName(Replacement replacement) {
  return replacement == Replacement::rename ? "rename" : "truncate-and-write";
}

// The destination lists that the writer takes turns with.
const std::vector<std::vector<std::string>>& writtenLists() {
  static const std::vector<std::vector<std::string>> lists = [] {
    std::vector<std::vector<std::string>> made = {{"One"}, {"Two-a", "Two-b"}, {}};
    // Long enough to take more than one page, so that it is written in more than one step.
    for (int i = 0; i < 60; ++i) {
      made.back().push_back("Three-" + std::to_string(i) + " has a name long enough to fill pages");
    }
    return made;
  }();
  return lists;
}

bool writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Puts `bytes` at `path` the way `replacement` says.
bool replaceFile(const fs::path& path, std::string_view bytes, Replacement replacement) {
  if (replacement == Replacement::rename) {
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".writer");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = writeWhole(fd, bytes);
    return ::close(fd) == 0 && written && ::rename(temporary.c_str(), path.c_str()) == 0;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // In two steps, so that a reader can find the file empty, half written or whole.
  const std::size_t half = bytes.size() / 2;
  const bool written = writeWhole(fd, bytes.substr(0, half)) && writeWhole(fd, bytes.substr(half));
  return ::close(fd) == 0 && written;
}

bool inputHasEnded() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  return ::poll(&input, 1, 0) != 0;
}

// The writer: version k holds list k mod 3, and a heartbeat an hour old when k mod 4 is 3,
// else the current time. Prints kWriterReady once the first version stands, and at the end
// how many versions it wrote. Answers the exit status.
int runContainerWriter(const fs::path& container, Replacement replacement) {
  std::uint64_t versions = 0;
  const auto writeVersion = [&] {
    const bool stale = versions % 4 == 3;
    const auto& list = writtenLists()[versions % writtenLists().size()];
    ++versions;
    return replaceFile(container / "heartbeat", heartbeatAged(stale ? 3600 : 0), replacement) &&
           replaceFile(container / "destinations.json", destinationsJSON(list), replacement);
  };
  if (!writeVersion()) return 1;
  std::printf("%s\n", std::string(kWriterReady).c_str());
  std::fflush(stdout);
  while (!inputHasEnded()) {
    if (!writeVersion()) return 1;
  }
  std::printf("%llu versions\n", static_cast<unsigned long long>(versions));
  return 0;
}

// Takes over the test program when it is run as the writer, before any test runs.
class ContainerWriterRole : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* role = getenv(kWriterVariable);
    const char* directory = getenv(kWriterDirectoryVariable);
    if (role == nullptr || directory == nullptr) return;
    const Replacement replacement = std::string_view(role) == replacementName(Replacement::rename)
                                        ? Replacement::rename
                                        : Replacement::truncateAndWrite;
    std::exit(runContainerWriter(directory, replacement));
  }
};
[[maybe_unused]] ::testing::Environment* const kContainerWriterRoleEnvironment =
    ::testing::AddGlobalTestEnvironment(new ContainerWriterRole);

// Starts the writer on `container`; it runs until wait() ends its input.
std::unique_ptr<ExtensionProcess> startContainerWriter(const fs::path& container,
                                                       Replacement replacement) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  ExtensionProcess::Options options;
  // Global environments are set up only when some test is chosen; this one will do.
  options.arguments = {"--gtest_filter=" + std::string(test->test_suite_name()) + "." +
                       test->name()};
  options.environment = {{kWriterVariable, std::string(replacementName(replacement))},
                         {kWriterDirectoryVariable, container.string()}};
  auto writer = std::make_unique<ExtensionProcess>(fs::read_symlink("/proc/self/exe"), options);
  for (;;) {
    const std::optional<std::string> line = writer->readLine();
    if (!line) {
      ADD_FAILURE() << "the writer ended before it was ready: " << writer->wait();
      return writer;
    }
    if (*line == kWriterReady) return writer;
  }
}

TEST(ConcurrencyTest, MenusKeepToTheTwoLayoutsWhileTheContainerFilesAreReplaced) {
  constexpr int kExtensions = 4;
  constexpr int kRounds = 40;
  constexpr int kMenusPerRound = 10;
  struct Case {
    Replacement replacement;
    // Whether a destination list may read as empty: only when a reader can catch the file
    // between its truncation and the end of its writing.
    bool emptyListAllowed;
  };
  const Case cases[] = {{Replacement::rename, false}, {Replacement::truncateAndWrite, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(replacementName(c.replacement)));
    TempDir xdg;
    const fs::path container = containerUnder(xdg.path());
    fs::create_directories(container);

    // The menus that may come back, each with the name it is counted under.
    std::vector<std::pair<Menu, std::string>> allowed = {{hintMenu(), "hint"}};
    for (std::size_t i = 0; i < writtenLists().size(); ++i) {
      allowed.emplace_back(runningMenu(writtenLists()[i]), "list " + std::to_string(i));
    }
    if (c.emptyListAllowed) allowed.emplace_back(runningMenu({}), "empty list");
    std::map<std::string, std::size_t> seen;

    std::unique_ptr<ExtensionProcess> writer = startContainerWriter(container, c.replacement);
    std::vector<std::unique_ptr<ExtensionProcess>> extensions;
    for (int i = 0; i < kExtensions; ++i) {
      extensions.push_back(std::make_unique<ExtensionProcess>(grantedBundle().executable(),
                                                              extensionOptions(xdg.path())));
    }
    std::int64_t nextID = 1;
    for (int round = 0; round < kRounds; ++round) {
      for (auto& extension : extensions) {
        for (int menu = 0; menu < kMenusPerRound; ++menu) {
          extension->sendLine(menuRequest(nextID + menu));
        }
      }
      for (std::size_t e = 0; e < extensions.size(); ++e) {
        for (int menu = 0; menu < kMenusPerRound; ++menu) {
          const std::optional<tools::RpcResponse> response = nextResponse(*extensions[e]);
          ASSERT_TRUE(response) << "extension " << e << " stopped serving";
          EXPECT_EQ(response->id, std::to_string(nextID + menu));
          const std::optional<Menu> answered = menuIn(response);
          ASSERT_TRUE(answered);
          const auto match = std::find_if(allowed.begin(), allowed.end(),
                                          [&](const auto& a) { return a.first == *answered; });
          if (match == allowed.end()) {
            ADD_FAILURE() << "a menu of neither layout, or with a list never written:\n"
                          << *answered;
          } else {
            ++seen[match->second];
          }
        }
      }
      nextID += kMenusPerRound;
    }
    for (auto& extension : extensions) EXPECT_EQ(extension->wait(), kSuccess);
    EXPECT_EQ(writer->wait(), kSuccess);

    std::cout << "[ figures  ] " << replacementName(c.replacement) << ": "
              << kExtensions * kRounds * kMenusPerRound << " menus from " << kExtensions
              << " extensions while the writer wrote "
              << writer->remainingOutput().substr(0, writer->remainingOutput().find('\n'))
              << "; seen:";
    for (const auto& [name, count] : seen) std::cout << " " << name << " " << count << ";";
    std::cout << "\n";
  }
}

}  // namespace
}  // namespace quelm::testing::robustness
