// The container app's work (tools/apple/host_app.mm) under GNUstep, beside the real
// extension in the same process: the Finder's stand-in chooses items, the extension writes
// the request and posts the notification through gdnc, and the app takes it up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apple/host_app.hpp"
#include "container/handoff_request.hpp"
#include "container/heartbeat.hpp"
#include "container/shared_destination.hpp"
#include "platform/date.hpp"
#include "platform/uuid.hpp"
#include "shim/shim.hpp"
#include "support/finder.hpp"
#include "support/started_extension.hpp"
#include "support/temp_dir.hpp"

namespace quelm::testing::apple {
namespace {

namespace fs = std::filesystem;
using host_app::HostApp;

class HostAppTest : public StartedExtensionTest {
 protected:
  HostApp::Log logInto(std::vector<std::string>& lines) {
    return [&lines](const std::string& line) { lines.push_back(line); };
  }
  // The lines of `lines` that begin with `prefix`.
  static std::vector<std::string> linesOf(const std::vector<std::string>& lines,
                                          const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }
  // Runs the app's run loop until Handoff holds nothing but hidden names, for at most 10 s.
  static bool runUntilHandoffIsTakenUp(HostApp& app, const fs::path& directory) {
    for (int i = 0; i < 100; ++i) {
      bool waiting = false;
      for (const std::string& name : entriesOf(directory)) waiting |= !name.starts_with(".");
      if (!waiting) return true;
      app.run(0.1);
    }
    return false;
  }
  std::vector<container::SharedDestination> destinations() const {
    return container::decodeDestinations(readFile(container() / "destinations.json"))
        .value_or(std::vector<container::SharedDestination>{});
  }
};

double heartbeatValue(const fs::path& file) { return std::strtod(readFile(file).c_str(), nullptr); }

TEST_F(HostAppTest, WritesTheDestinationsAndAHeartbeatThatStaysFresh) {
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
    std::vector<std::string> arguments = {"Quelm Host"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    std::vector<std::string> log;
    const double before = platform::Date::now().timeIntervalSince1970();
    HostApp app(host_app::destinationNamesFrom(static_cast<int>(argv.size()), argv.data()),
                logInto(log), /*heartbeatInterval=*/0.2);
    ASSERT_TRUE(app.start());

    std::vector<std::string> names;
    std::set<std::string> ids;
    for (const container::SharedDestination& destination : destinations()) {
      names.push_back(destination.name);
      EXPECT_TRUE(platform::UUID::fromString(destination.id)) << destination.id;
      ids.insert(destination.id);
    }
    EXPECT_EQ(names, c.destinations);
    EXPECT_EQ(ids.size(), names.size()) << "each destination has an id of its own";

    // Seconds since 1970, as the extension reads them.
    const fs::path heartbeat = container() / "heartbeat";
    const double first = heartbeatValue(heartbeat);
    EXPECT_GE(first, before - 0.001);
    EXPECT_LE(first, platform::Date::now().timeIntervalSince1970() + 0.001);
    EXPECT_TRUE(container::isHostAppRunning());
    app.run(1.0);
    EXPECT_GT(heartbeatValue(heartbeat), first) << "the heartbeat is written again";
    EXPECT_TRUE(container::isHeartbeatFresh(readFile(heartbeat)));
    EXPECT_EQ(entriesOf(handoff()), std::set<std::string>{});
    EXPECT_EQ(linesOf(log, "serving the shared container ").size(), 1u);
  }
}

TEST_F(HostAppTest, TakesUpWhatTheExtensionHandsOverWhenNotified) {
  std::vector<std::string> log;
  HostApp app(host_app::defaultDestinationNames(), logInto(log));
  ASSERT_TRUE(app.start());
  const std::string archiveID = destinations().at(0).id;
  const std::vector<std::string> selected = {(root_.path() / "a \"b\".txt").string(),
                                             (root_.path() / "Ärger.txt").string()};
  const std::string quotedPaths =
      "[\"" + (root_.path() / "a \\\"b\\\".txt").string() + "\", \"" + selected[1] + "\"]";
  struct Case {
    const char* item;
    std::string action;  // as the line gives it
  };
  const Case cases[] = {
      {"Move to Archive", "move to \"Archive\" (destination \"" + archiveID + "\")"},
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

TEST_F(HostAppTest, TakesUpWhatWaitsAtStartAndLaterOnlyWhatItIsNotifiedOf) {
  fs::create_directories(handoff());
  const auto request = [&](double date) {
    const container::HandoffRequest made =
        container::makeHandoffRequest({"/files/a.txt"}, std::nullopt, date);
    writeFile(handoff() / (made.id.uuidString() + ".json"), *container::encodeHandoffRequest(made));
    return made.id.uuidString();
  };
  const std::string later = request(2000.0);
  const std::string earlier = request(1000.0);
  writeFile(handoff() / "junk.json", "not a request");
  const std::string temporary = ".0F8E.json.AbC123.tmp";  // a write under way
  writeFile(handoff() / temporary, "{");

  std::vector<std::string> log;
  HostApp app(host_app::defaultDestinationNames(), logInto(log));
  ASSERT_TRUE(app.start());
  const std::vector<std::string> expected = {
      earlier + ": sort with rules: [\"/files/a.txt\"]",
      later + ": sort with rules: [\"/files/a.txt\"]",
  };
  EXPECT_EQ(linesOf(log, earlier), std::vector<std::string>{expected[0]});
  EXPECT_EQ(linesOf(log, later), std::vector<std::string>{expected[1]});
  EXPECT_EQ(linesOf(log, "junk.json"),
            std::vector<std::string>{"junk.json: no hand-off request, removed"});
  EXPECT_LT(std::find(log.begin(), log.end(), expected[0]),
            std::find(log.begin(), log.end(), expected[1]))
      << "oldest first";
  EXPECT_EQ(entriesOf(handoff()), std::set<std::string>{temporary});

  // A request that comes without the notification waits for it.
  const std::string unannounced = request(3000.0);
  app.run(0.5);
  EXPECT_EQ(entriesOf(handoff()).size(), 2u);
  EXPECT_TRUE(linesOf(log, unannounced).empty());
  container::postHandoffNotification();
  ASSERT_TRUE(runUntilHandoffIsTakenUp(app, handoff()));
  EXPECT_EQ(linesOf(log, unannounced).size(), 1u);
}

TEST_F(HostAppTest, WithoutASharedContainerItSaysSoAndDoesNotStart) {
  setGroupContainersRoot("");  // the signature grants no group
  std::vector<std::string> log;
  HostApp app(host_app::defaultDestinationNames(), logInto(log));
  EXPECT_FALSE(app.start());
  EXPECT_EQ(linesOf(log, "no shared container for the group " QUELM_APP_GROUP ": ").size(), 1u);
  EXPECT_EQ(app.takeUpRequests(), 0u);
}

}  // namespace
}  // namespace quelm::testing::apple
