// The container app (tools/apple/) under GNUstep: its work beside the real extension in the
// same process (the Finder's stand-in chooses items, the extension writes the request and
// posts the notification through gdnc, and the app takes it up), and the built program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apple/host_app.hpp"
#include "container/handoff_request.hpp"
#include "container/heartbeat.hpp"
#include "container/shared_destination.hpp"
#include "platform/date.hpp"
#include "quelm/host_kit.h"
#include "shim/shim.hpp"
#include "support/finder.hpp"
#include "support/handoff_files.hpp"
#include "support/started_extension.hpp"
#include "support/temp_dir.hpp"

namespace quelm::testing::apple {
namespace {

namespace fs = std::filesystem;
using container::SharedDestination;
using host_app::HostApp;
using host_app::Intervals;

// Rounds that the run loop of a test does not reach unless the test says so.
constexpr Intervals kNoPolling{/*heartbeat=*/5.0, /*poll=*/3600.0};

double now() { return platform::Date::now().timeIntervalSince1970(); }

// A request's date (seconds since 2001) `seconds` from now.
double dateIn(double seconds) {
  return now() - platform::kTimeIntervalBetween1970AndReferenceDate + seconds;
}

// Another host of the container `directory`, as quelm-host or the Quelm app holds it: the
// kit's own handle, with its lock.
class KitHost {
 public:
  explicit KitHost(const fs::path& directory)
      : status_(quelm_host_open(directory.c_str(), nullptr, nullptr, &host_)) {}
  ~KitHost() { quelm_host_close(host_); }
  KitHost(const KitHost&) = delete;
  KitHost& operator=(const KitHost&) = delete;
  quelm_status status() const { return status_; }
  quelm_host* get() const { return host_; }

 private:
  quelm_host* host_ = nullptr;
  quelm_status status_;
};

// Whether no host holds the lock of the container `directory`: another host can open it.
bool lockIsFree(const fs::path& directory) { return KitHost(directory).status() == QUELM_OK; }

// The list that the app offers for `names`: each with the id that the kit derives from its
// name, the second and later of one name told apart by their occurrence.
std::vector<SharedDestination> derivedDestinations(const std::vector<std::string>& names) {
  std::vector<SharedDestination> list;
  for (auto name = names.begin(); name != names.end(); ++name) {
    char id[37] = {};
    EXPECT_EQ(
        quelm_destination_id(name->c_str(),
                             static_cast<std::size_t>(std::count(names.begin(), name, *name)), id),
        QUELM_OK);
    list.push_back({id, *name});
  }
  return list;
}

// The readable line without its age, which the clock decides: "... (chosen 0 s ago)".
std::string withoutAge(const std::string& line) {
  const std::size_t age = line.rfind(" (chosen ");
  return age == std::string::npos ? line : line.substr(0, age);
}

// Every file under `directory` with its content ("(link)" for a symbolic link).
std::map<std::string, std::string> treeOf(const fs::path& directory) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    const std::string name = fs::relative(entry.path(), directory).string();
    if (entry.is_symlink()) {
      tree[name] = "(link)";
    } else if (entry.is_regular_file()) {
      tree[name] = readFile(entry.path());
    } else {
      tree[name] = "(directory)";
    }
  }
  return tree;
}

class HostAppTest : public StartedExtensionTest {
 protected:
  HostApp::Log logInto(std::vector<std::string>& lines) {
    return [&lines](const std::string& line) { lines.push_back(line); };
  }
  // The lines of `lines` that begin with `prefix`, without their ages.
  static std::vector<std::string> linesOf(const std::vector<std::string>& lines,
                                          const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : wholeLinesOf(lines, prefix)) found.push_back(withoutAge(line));
    return found;
  }
  // The lines of `lines` that begin with `prefix`, whole.
  static std::vector<std::string> wholeLinesOf(const std::vector<std::string>& lines,
                                               const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }
  // Runs the app's run loop until Handoff holds no request, for at most 10 s.
  static bool runUntilHandoffIsTakenUp(HostApp& app, const fs::path& directory) {
    for (int i = 0; i < 100; ++i) {
      bool waiting = false;
      if (fs::exists(directory)) {
        for (const std::string& name : entriesOf(directory)) waiting |= name.ends_with(".json");
      }
      if (!waiting) return true;
      app.run(0.1);
    }
    return false;
  }
  std::vector<SharedDestination> destinations() const {
    return container::decodeDestinations(readFile(container() / "destinations.json"))
        .value_or(std::vector<SharedDestination>{});
  }
  // Writes a request into Handoff/ as the extension does, and answers its id.
  std::string writeRequest(double date, std::optional<std::string> destinationID = std::nullopt) {
    const container::HandoffRequest made =
        container::makeHandoffRequest({"/files/a.txt"}, std::move(destinationID), date);
    writeFile(handoff() / (made.id.uuidString() + ".json"), *container::encodeHandoffRequest(made));
    return made.id.uuidString();
  }
  std::string servingLine() const {
    return "serving " + container().string() +
           "/; looking into Handoff/ on each hand-off notification and on a timer";
  }
};

TEST_F(HostAppTest, WritesStableDestinationsAndAHeartbeatThatStaysFresh) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // after the program's name
    std::vector<std::string> destinations;
  };
  const Case cases[] = {
      {"no arguments: the default pair", {}, {"Archive", "Photos 2026"}},
      {"named ones, among the arguments that macOS adds",
       {"-NSDocumentRevisionsDebugMode", "YES", "--destination", "Music", "--destination", "Music"},
       {"Music", "Music"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(container());
    std::vector<std::string> arguments = {"Quelm Host"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    std::vector<std::string> log;
    const double before = now();
    HostApp app(host_app::destinationNamesFrom(static_cast<int>(argv.size()), argv.data()),
                logInto(log), {/*heartbeat=*/0.2, /*poll=*/1.0});
    ASSERT_TRUE(app.start());
    EXPECT_EQ(destinations(), derivedDestinations(c.destinations))
        << "ids derived from the names, the same on every run";

    // Seconds since 1970, as the extension reads them.
    const fs::path heartbeat = container() / "heartbeat";
    const double first = std::strtod(readFile(heartbeat).c_str(), nullptr);
    EXPECT_GE(first, before - 0.001);
    EXPECT_LE(first, now() + 0.001);
    EXPECT_TRUE(container::isHostAppRunning());
    app.run(1.0);
    EXPECT_GT(std::strtod(readFile(heartbeat).c_str(), nullptr), first) << "written again";
    EXPECT_EQ(linesOf(log, "serving "), std::vector<std::string>{servingLine()});
  }
}

TEST_F(HostAppTest, TakesUpWhatTheExtensionHandsOverWhenNotified) {
  std::vector<std::string> log;
  HostApp app(host_app::defaultDestinationNames(), logInto(log), kNoPolling);
  ASSERT_TRUE(app.start());
  const std::string archiveID = destinations().at(0).id;
  const std::vector<std::string> selected = {(root_.path() / "a \"b\".txt").string(),
                                             (root_.path() / "Ärger\u202E.txt").string()};
  const std::string quotedPaths = "\"" + (root_.path() / "a \\\"b\\\".txt").string() + "\", \"" +
                                  (root_.path() / "Ärger\\u202e.txt").string() + "\"";
  struct Case {
    const char* item;
    std::string action;  // as the line gives it
  };
  const Case cases[] = {
      {"Move to Archive", "move to \"Archive\" (destination id \"" + archiveID + "\")"},
      {"Sort with Rules", "sort with rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    setSelection(selected);
    ASSERT_TRUE(chooseItem(c.item));
    // The extension has written the request and posted the notification; the app has not
    // run since.
    const std::set<std::string> written = entriesOf(handoff());
    ASSERT_EQ(written.size(), 1u);
    const std::string id = written.begin()->substr(0, 36);

    ASSERT_TRUE(runUntilHandoffIsTakenUp(app, handoff()));
    EXPECT_EQ(linesOf(log, id),
              std::vector<std::string>{id + ": " + c.action + ": " + quotedPaths});
  }
}

// A request that comes at any moment of the start is taken up: the app subscribes, then
// looks, then writes its heartbeat. Here each line that the app logs while it starts brings
// a new request and its notification: the first when it says that it serves, the second
// while the first look shows the first, after that look listed Handoff/.
TEST_F(HostAppTest, SubscribesBeforeItLooksAndWritesItsHeartbeatLast) {
  std::vector<std::string> log;
  std::vector<std::string> ids;
  bool heartbeatBeforeLook = false;
  double date = 1000.0;
  HostApp app(
      host_app::defaultDestinationNames(),
      [&](const std::string& line) {
        log.push_back(line);
        const bool showsLast = !ids.empty() && line.starts_with(ids.back());
        if (ids.size() < 2 && (line == servingLine() || showsLast)) {
          heartbeatBeforeLook |= fs::exists(container() / "heartbeat");
          ids.push_back(writeRequest(date += 1));
          container::postHandoffNotification();
        }
      },
      kNoPolling);
  ASSERT_TRUE(app.start());
  ASSERT_EQ(ids.size(), 2u) << "the first look showed the first request";
  EXPECT_FALSE(heartbeatBeforeLook);
  EXPECT_TRUE(container::isHostAppRunning());
  ASSERT_TRUE(runUntilHandoffIsTakenUp(app, handoff()));
  for (const std::string& id : ids) {
    EXPECT_EQ(linesOf(log, id),
              std::vector<std::string>{id + ": sort with rules: \"/files/a.txt\""});
  }
}

TEST_F(HostAppTest, LooksIntoHandoffEverySecondWithoutANotification) {
  std::vector<std::string> log;
  HostApp app(host_app::defaultDestinationNames(), logInto(log), {5.0, /*poll=*/0.2});
  ASSERT_TRUE(app.start());
  const std::string later = writeRequest(2000.0);
  const std::string earlier = writeRequest(1000.0);
  ASSERT_TRUE(runUntilHandoffIsTakenUp(app, handoff()));
  const auto at = [&](const std::string& id) {
    return std::find_if(log.begin(), log.end(),
                        [&](const std::string& line) { return line.starts_with(id); });
  };
  EXPECT_LT(at(earlier), at(later)) << "oldest first";
  EXPECT_NE(at(later), log.end());
}

// Nothing is written but the lock file that every host takes when another host seems to
// serve.
TEST_F(HostAppTest, RefusesBesideAnotherHostAndSaysWhich) {
  const auto heartbeatAt = [this](double seconds) {
    return [this, seconds] {
      writeFile(container() / "heartbeat", container::heartbeatText(now() + seconds));
    };
  };
  std::optional<KitHost> otherHost;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> refusal;  // null: the app serves
  };
  const Case cases[] = {
      {"a heartbeat 3 s old", heartbeatAt(-3),
       [&] {
         return "the heartbeat " + (container() / "heartbeat").string() +
                " is less than 15 seconds old";
       }},
      {"a heartbeat an hour ahead", heartbeatAt(3600),
       [&] { return "the heartbeat " + (container() / "heartbeat").string(); }},
      {"a request waits", [&] { writeRequest(1000.0); },
       [&] { return "1 request waits in " + handoff().string() + "/ for the Quelm app;"; }},
      {"two requests wait",
       [&] {
         writeRequest(1000.0);
         writeRequest(2000.0);
       },
       [&] { return "2 requests wait in " + handoff().string() + "/ for the Quelm app;"; }},
      {"another host holds the lock",
       [&] { ASSERT_EQ(otherHost.emplace(container()).status(), QUELM_OK); },
       [&] { return "another host (pid " + std::to_string(getpid()) + ") serves "; }},
      {"Handoff a link, which the kit does not use",
       [&] {
         fs::create_directory(root_.path() / "elsewhere");
         fs::create_directory_symlink(root_.path() / "elsewhere", handoff());
       },
       [&] { return "cannot tell whether requests wait for the Quelm app: "; }},
      {"a heartbeat 20 s old", heartbeatAt(-20), nullptr},
      {"a file that is no request in Handoff", [&] { writeFile(handoff() / "x.json", "{"); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(container());
    fs::create_directories(container());
    c.arrange();
    const auto before = treeOf(container());
    std::vector<std::string> log;
    {
      HostApp app(host_app::defaultDestinationNames(), logInto(log), kNoPolling);
      EXPECT_EQ(app.start(), c.refusal == nullptr);
      if (c.refusal) {
        auto after = treeOf(container());
        if (!before.contains("quelm-host.lock")) after.erase("quelm-host.lock");
        EXPECT_EQ(after, before);
        const std::string said = "not serving " + container().string() + "/: " + c.refusal();
        EXPECT_EQ(linesOf(log, said).size(), 1u) << said << "\n" << ::testing::PrintToString(log);
      }
    }
    otherHost.reset();
  }
}

TEST_F(HostAppTest, NeverReplacesADestinationListThatItDidNotWrite) {
  const std::vector<std::string> names = host_app::defaultDestinationNames();
  const std::string own = *container::encodeDestinations(derivedDestinations(names));
  struct Case {
    const char* name;
    std::optional<std::string> standing;  // absent: none
    bool replaced;
    bool link = false;  // destinations.json a link to the file that holds `standing`
  };
  const Case cases[] = {
      {"none", std::nullopt, true},
      {"the Quelm app's", R"([{"id":"7","name":"Archive"},{"id":"8","name":"Photos 2026"}])",
       false},
      {"the Quelm app's, empty", "[]", false},
      {"not JSON", "[{", false},
      {"a list of the tools for other names",
       *container::encodeDestinations(derivedDestinations({"Old"})), true},
      {"a link to a list of the tools",
       *container::encodeDestinations(derivedDestinations({"Old"})), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(container());
    if (c.standing) writeFile(container() / "destinations.json", *c.standing);
    if (c.link) {
      fs::rename(container() / "destinations.json", container() / "elsewhere.json");
      fs::create_symlink("elsewhere.json", container() / "destinations.json");
    }
    std::vector<std::string> log;
    HostApp app(names, logInto(log), kNoPolling);
    ASSERT_TRUE(app.start());
    EXPECT_EQ(readFile(container() / "destinations.json"), c.replaced ? own : *c.standing);
    EXPECT_EQ(fs::is_symlink(container() / "destinations.json"), c.link);
    EXPECT_EQ(
        linesOf(log, (container() / "destinations.json").string() + " was not written by").size(),
        c.replaced ? 0u : 1u);
  }
}

TEST_F(HostAppTest, ARestartKeepsTheIdsAndStartsAtOnce) {
  std::vector<std::string> log;
  std::vector<SharedDestination> first;
  {
    HostApp app(host_app::defaultDestinationNames(), logInto(log), kNoPolling);
    ASSERT_TRUE(app.start());
    first = destinations();
  }
  EXPECT_FALSE(container::isHostAppRunning()) << "its heartbeat went with it";
  EXPECT_TRUE(lockIsFree(container()));

  HostApp again(host_app::defaultDestinationNames(), logInto(log), kNoPolling);
  ASSERT_TRUE(again.start());
  EXPECT_EQ(destinations(), first);
  // A request whose destination was read from the first app's list.
  const std::string id = writeRequest(1000.0, first.at(1).id);
  container::postHandoffNotification();
  ASSERT_TRUE(runUntilHandoffIsTakenUp(again, handoff()));
  EXPECT_EQ(linesOf(log, id), std::vector<std::string>{id +
                                                       ": move to \"Photos 2026\" (destination "
                                                       "id \"" +
                                                       first.at(1).id + "\"): \"/files/a.txt\""});
}

TEST_F(HostAppTest, SetsAsideWhatIsNoRequest) {
  const std::vector<HandoffFile> files = filesThatAreNoRequest();
  for (const HandoffFile& file : files) writeFile(handoff() / file.name, file.content);
  fs::create_symlink(handoff() / "elsewhere.json", handoff() / "a-link.json");
  const std::string temporary = ".0F8E.json.AbC123.tmp";  // a write under way
  writeFile(handoff() / temporary, "{");

  std::vector<std::string> log;
  HostApp app(host_app::defaultDestinationNames(), logInto(log), kNoPolling);
  ASSERT_TRUE(app.start());
  std::set<std::string> expected = {"a-link.json"};
  for (const HandoffFile& file : files) {
    expected.insert(file.name);
    EXPECT_EQ(readFile(handoff() / "Rejected" / file.name), file.content);
  }
  EXPECT_EQ(entriesOf(handoff() / "Rejected"), expected);
  EXPECT_EQ(entriesOf(handoff()), (std::set<std::string>{"Rejected", temporary}));
  // The kit's reports, in the app's log.
  for (const std::string& name : expected) {
    const std::vector<std::string> said = linesOf(log, handoff().string() + "/\"" + name + "\": ");
    ASSERT_EQ(said.size(), 1u) << name << "\n" << ::testing::PrintToString(log);
    EXPECT_TRUE(
        said[0].ends_with("; moved to " + handoff().string() + "/Rejected/\"" + name + "\""))
        << said[0];
  }
}

// Each request's line is the kit's description, whole: what to do, the destination as
// destinations.json names it, the paths, and the request's age, however far off its date.
TEST_F(HostAppTest, LogsEachRequestAsTheKitDescribesIt) {
  std::vector<std::string> log;
  HostApp app(host_app::defaultDestinationNames(), logInto(log), {5.0, /*poll=*/0.2});
  ASSERT_TRUE(app.start());
  const std::string archiveID = destinations().at(0).id;
  struct Case {
    const char* name;
    double date;
    std::optional<std::string> destinationID;
    std::string line;  // after the id
  };
  const Case cases[] = {
      {"sorting, chosen three days ago", dateIn(-3 * 86400 - 1800), std::nullopt,
       ": sort with rules: \"/files/a.txt\" (chosen 3 days ago)"},
      {"a destination of the list, dated ahead", dateIn(2.5 * 3600), archiveID,
       ": move to \"Archive\" (destination id \"" + archiveID +
           "\"): \"/files/a.txt\" (dated 2 h ahead)"},
      {"a destination that the list lacks, dated beyond any clock", 1e300, "7",
       ": move to an unknown destination (destination id \"7\"): \"/files/a.txt\" (dated more "
       "than 100000 days ahead)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = writeRequest(c.date, c.destinationID);
    ASSERT_TRUE(runUntilHandoffIsTakenUp(app, handoff()));
    EXPECT_EQ(wholeLinesOf(log, id), std::vector<std::string>{id + c.line});
  }
}

// A request that the app logged but could not remove (Handoff/ became a link under it) stops
// it, in one line, with its heartbeat removed; the request stays, and the next run logs it
// as given before. (A request that waits when the app starts keeps it from serving, so it
// comes back into Handoff/ once the next run serves.)
TEST_F(HostAppTest, ARequestThatCannotBeRemovedStopsItAndTheNextRunSaysItWasGivenBefore) {
  const fs::path held = container() / "Handoff.held";
  std::string id;
  std::vector<std::string> first;
  {
    HostApp app(host_app::defaultDestinationNames(),
                [&](const std::string& line) {
                  first.push_back(line);
                  if (!id.empty() && line.starts_with(id) && !fs::is_symlink(handoff())) {
                    fs::rename(handoff(), held);
                    fs::create_directory_symlink("Handoff.held", handoff());
                  }
                },
                {5.0, /*poll=*/0.2});
    ASSERT_TRUE(app.start());
    const std::size_t started = first.size();
    id = writeRequest(dateIn(-5));
    app.run(10.0);
    ASSERT_TRUE(app.failed()) << ::testing::PrintToString(first);
    const std::vector<std::string> said(first.begin() + static_cast<std::ptrdiff_t>(started),
                                        first.end());
    ASSERT_EQ(said.size(), 2u) << ::testing::PrintToString(said);
    EXPECT_EQ(withoutAge(said[0]), id + ": sort with rules: \"/files/a.txt\"");
    EXPECT_EQ(said[0].find("given before"), std::string::npos) << said[0];
    EXPECT_TRUE(said[1].starts_with("stopped serving: cannot remove " + handoff().string() + "/\"" +
                                    id + ".json\" after the app handled it: "))
        << said[1];
    EXPECT_FALSE(fs::exists(container() / "heartbeat")) << "removed as it stopped";
    EXPECT_TRUE(lockIsFree(container()));
  }
  fs::remove(handoff());
  ASSERT_EQ(entriesOf(held), std::set<std::string>{id + ".json"});

  std::vector<std::string> second;
  HostApp again(host_app::defaultDestinationNames(), logInto(second), kNoPolling);
  ASSERT_TRUE(again.start());
  fs::rename(held, handoff());
  container::postHandoffNotification();
  ASSERT_TRUE(runUntilHandoffIsTakenUp(again, handoff()));
  const std::vector<std::string> lines = wholeLinesOf(second, id);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(second);
  EXPECT_EQ(withoutAge(lines[0]), id + ": sort with rules: \"/files/a.txt\"");
  EXPECT_TRUE(
      lines[0].ends_with("; given before, to a host that ended: it may have been acted on)"))
      << lines[0];
}

// Another host may serve once the lock file is gone: the app stops at its next look, in the
// kit's one line, removing its heartbeat but not one that the other host wrote since.
TEST_F(HostAppTest, StopsServingWhenItsLockFileIsRemovedOrReplaced) {
  const std::string lockFile = (container() / "quelm-host.lock").string();
  const std::string stopLine = "the lock file " + lockFile +
                               " was removed or replaced: another host may serve the container "
                               "now; stopping";
  for (const bool anotherHostStarts : {false, true}) {
    SCOPED_TRACE(anotherHostStarts ? "replaced by another host's" : "removed");
    fs::remove_all(container());
    std::vector<std::string> log;
    HostApp app(host_app::defaultDestinationNames(), logInto(log), {5.0, /*poll=*/0.2});
    ASSERT_TRUE(app.start());
    const std::size_t started = log.size();
    fs::remove(lockFile);
    std::optional<KitHost> other;
    std::string othersHeartbeat;
    if (anotherHostStarts) {
      // A heartbeat of the same millisecond as the app's would read as the app's own.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(other.emplace(container()).status(), QUELM_OK);
      ASSERT_EQ(quelm_host_write_heartbeat(other->get()), QUELM_OK);
      othersHeartbeat = readFile(container() / "heartbeat");
    }
    app.run(10.0);
    ASSERT_TRUE(app.failed());
    EXPECT_EQ(
        std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(started), log.end()),
        std::vector<std::string>{stopLine});
    if (anotherHostStarts) {
      EXPECT_EQ(readFile(container() / "heartbeat"), othersHeartbeat);
    } else {
      EXPECT_FALSE(fs::exists(container() / "heartbeat"));
    }
  }
}

TEST_F(HostAppTest, WithoutASharedContainerItSaysSoAndDoesNotStart) {
  setGroupContainersRoot("");  // the signature grants no group
  std::vector<std::string> log;
  HostApp app(host_app::defaultDestinationNames(), logInto(log));
  EXPECT_FALSE(app.start());
  EXPECT_EQ(linesOf(log, "no shared container for the group " QUELM_APP_GROUP ": ").size(), 1u);
}

// ---- The program ----

// The built container app, started with the test's group containers; its log (standard
// error, where GNUstep's NSLog writes) goes to a file.
class Program {
 public:
  Program(const fs::path& containers, const fs::path& log) : log_(log) {
    // Made before the fork: the child only switches its standard error and executes.
    std::vector<std::string> environment = {"QUELM_GNUSTEP_GROUP_CONTAINERS=" +
                                            containers.string()};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (!std::string_view(*variable).starts_with("QUELM_GNUSTEP_GROUP_CONTAINERS=")) {
        environment.emplace_back(*variable);
      }
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char program[] = QUELM_HOST_APP_PROGRAM;
    char* argv[] = {program, nullptr};
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
      execve(program, argv, envp.data());
      _exit(127);
    }
    if (fd >= 0) close(fd);
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status once it ended within 10 s (128 + signal when a signal ended it).
  std::optional<int> exitStatus() {
    for (int i = 0; i < 1000 && !status_; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return status_;
  }
  pid_t pid() const { return pid_; }
  std::string log() const { return fs::exists(log_) ? readFile(log_) : std::string(); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits up to 10 s for `done`.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(HostAppTest, TheProgramServesRefusesASecondCopyAndEndsCleanlyOnSIGTERM) {
  Program app(root_.path(), root_.path() / "first.log");
  ASSERT_TRUE(eventually([&] { return container::isHostAppRunning(); })) << app.log();

  Program second(root_.path(), root_.path() / "second.log");
  EXPECT_EQ(second.exitStatus(), 1);
  EXPECT_NE(second.log().find("not serving " + container().string() + "/: another host (pid " +
                              std::to_string(app.pid()) + ") serves"),
            std::string::npos)
      << second.log();

  setSelection(std::vector<std::string>{"/files/b.txt"});
  ASSERT_TRUE(chooseItem("Sort with Rules"));
  EXPECT_TRUE(eventually([&] {
    return app.log().find(": sort with rules: \"/files/b.txt\" (chosen ") != std::string::npos;
  })) << app.log();

  kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.exitStatus(), 0) << app.log();
  EXPECT_FALSE(fs::exists(container() / "heartbeat"));
  EXPECT_TRUE(lockIsFree(container()));
}

}  // namespace
}  // namespace quelm::testing::apple
