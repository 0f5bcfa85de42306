// The menu actions through the real extension process: a bundle laid out in a temporary
// directory, a shared container under a temporary XDG_DATA_HOME, a dbus-daemon of the
// test's own as the session bus, and a listener that sees every signal on it. Each case
// checks the request files in "Handoff" and the signals that went out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "container/handoff_request.hpp"
#include "support/extension_scene.hpp"

namespace quelm::testing {
namespace {

using container::HandoffRequest;
using tools::ExtensionProcess;

// The selection of the action that ends every case; it always signals.
constexpr std::string_view kFinalSelection = R"(["file:///tmp/final"])";

// The extension in a bundle with the usual Info.plist and entitlements, or in one whose
// entitlements grant no group, so that it has no shared container.
enum class Grant { testGroup, nothing };

const TestBundle& bundleFor(Grant grant) {
  return grant == Grant::testGroup ? grantedBundle() : ungrantedBundle();
}

// What one action request sends. Absent members are left out of the request; a sender
// with a title and no tag has tag 0.
struct Action {
  std::string_view selector;
  std::optional<std::string_view> tag;         // JSON integer text of sender.tag
  std::optional<std::string_view> selection;   // JSON text of selectedItemURLs
  std::optional<std::string_view> title = {};  // JSON text of sender.title
};

std::string sendActionRequest(const Action& action, std::int64_t id) {
  std::string params = R"({"action":)" + tools::jsonString(action.selector);
  if (action.tag || action.title) {
    params += R"(,"sender":{"tag":)" + std::string(action.tag.value_or("0"));
    if (action.title) params += R"(,"title":)" + std::string(*action.title);
    params += "}";
  }
  if (action.selection) params += R"(,"selectedItemURLs":)" + std::string(*action.selection);
  params += "}";
  return rpcRequest(std::to_string(id), "sendAction", params);
}

// The extension of one case, with its container and its session bus.
class Scene {
 public:
  explicit Scene(Grant grant = Grant::testGroup)
      : listener_(session_.address()),
        container_(groupContainer(xdg_.path(), kTestAppGroup)),
        extension_(bundleFor(grant).executable(), options()) {
    fs::create_directories(container_);
  }

  const fs::path& container() const { return container_; }
  fs::path handoff() const { return container_ / "Handoff"; }
  DBusSignalListener& listener() { return listener_; }

  void writeDestinations(std::string_view json) {
    writeFile(container_ / "destinations.json", json);
  }

  // Sends `action` and answers the extension's response.
  tools::RpcResponse respond(const Action& action) {
    const std::string request = sendActionRequest(action, nextID_++);
    const std::optional<std::string> line = extension_.request(request);
    if (!line) throw tools::ProcessError("no response to " + request);
    return tools::parseResponse(*line);
  }

  // Sends `action` and checks that the extension answers null once it has run.
  void send(const Action& action) {
    const tools::RpcResponse response = respond(action);
    ASSERT_FALSE(response.error) << response.error->message;
    EXPECT_EQ(response.result, "null");
  }

  // The menu, as the Finder asks for it before an item is chosen.
  std::optional<tools::Menu> menu() {
    const std::optional<std::string> line = extension_.call(
        "menuForMenuKind", R"({"menuKind":0,"selectedItemURLs":["file:///tmp/x"]})", nextID_++);
    if (!line) return std::nullopt;
    const tools::RpcResponse response = tools::parseResponse(*line);
    if (!response.result) return std::nullopt;
    return tools::parseMenuResult(*response.result);
  }

  // Every request file in Handoff/, by file name. A file that does not read as a request,
  // or whose name is not its id, fails the test.
  std::vector<std::pair<std::string, HandoffRequest>> requests() const {
    std::vector<std::pair<std::string, HandoffRequest>> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(handoff(), error)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".json")) continue;
      const std::optional<HandoffRequest> request =
          container::decodeHandoffRequest(readFile(entry.path()));
      if (!request) {
        ADD_FAILURE() << name << " is no request: " << readFile(entry.path());
        continue;
      }
      EXPECT_EQ(name, request->id.uuidString() + ".json");
      found.emplace_back(name, *request);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return found;
  }

  // Sends the move `action`, whose selection is kPicked, and checks what it handed over:
  // one request to `destination` and its signal, or nothing when absent.
  void expectMove(const Action& action, const std::optional<std::string>& destination) {
    send(action);
    std::vector<HandoffRequest> added;
    for (const auto& [name, request] : requests()) {
      if (seen_.insert(name).second) added.push_back(request);
    }
    if (!destination) {
      EXPECT_EQ(added.size(), 0u);
      return;
    }
    ++moves_;
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].destinationID, destination);
    EXPECT_EQ(added[0].paths, std::vector<std::string>{"/tmp/picked"});
    EXPECT_EQ(listener_.waitForSignals(moves_).size(), moves_);
  }
  // The moves that expectMove saw hand over.
  std::size_t moves() const { return moves_; }

  // Ends the case: one more action that always signals, then checks that exactly
  // `expected` hand-off signals came before it, and that the extension ends well.
  void expectSignalsInAll(std::size_t expected) {
    send({"sortWithRules:", std::nullopt, kFinalSelection});
    const std::vector<ReceivedSignal>& seen = listener_.waitForSignals(expected + 1);
    EXPECT_EQ(seen.size(), expected + 1) << "hand-off signals, the final action's included";
    const std::vector<ReceivedSignal> all = listener_.signalsBeforeSentinel();
    EXPECT_EQ(all, std::vector<ReceivedSignal>(expected + 1, handoffSignal()));
    EXPECT_EQ(extension_.wait(), kSuccess) << extension_.standardError();
    EXPECT_EQ(extension_.remainingOutput(), "");
  }

 private:
  ExtensionProcess::Options options() const {
    return extensionOptions(xdg_.path(), session_.address(), /*captureStandardError=*/true);
  }

  TempDir xdg_;
  DBusSession session_;
  DBusSignalListener listener_;
  fs::path container_;
  ExtensionProcess extension_;
  std::int64_t nextID_ = 1;
  std::set<std::string> seen_;  // request files that expectMove has seen
  std::size_t moves_ = 0;
};

// What the container holds before the action.
enum class Layout {
  plain,           // the container with destinations.json (when given)
  handoffIsAFile,  // and a plain file where the Handoff directory belongs
};

// The request that a case expects.
struct Expected {
  std::vector<std::string> paths;
  std::optional<std::string> destinationID;
};

struct ActionCase {
  const char* name;
  Grant grant;
  Layout layout;
  std::optional<std::string_view> destinations;  // destinations.json; absent: no file
  Action action;
  std::optional<Expected> request;  // absent: no request file
  std::size_t signals;              // hand-off signals that the action sends
};

constexpr std::string_view kThree =
    R"([{"id":"id-a","name":"A"},{"id":"id-b","name":"B"},{"id":"id-c","name":"C"}])";
constexpr std::string_view kThreeFiles =
    R"(["file:///tmp/one.txt","file:///tmp/two.txt","file:///tmp/three.txt"])";
constexpr std::string_view kOneFile = R"(["file:///tmp/one.txt"])";
constexpr std::string_view kPicked = R"(["file:///tmp/picked"])";

TEST(ActionsEndToEndTest, EachActionHandsOverWhatItShouldAndSignalsAccordingly) {
  const std::vector<std::string> three = {"/tmp/one.txt", "/tmp/two.txt", "/tmp/three.txt"};
  const std::vector<std::string> one = {"/tmp/one.txt"};
  const Grant G = Grant::testGroup;
  const Layout P = Layout::plain;
  const ActionCase cases[] = {
      // Sorting.
      {"sort three files",
       G,
       P,
       kThree,
       {"sortWithRules:", "0", kThreeFiles},
       Expected{three, {}},
       1},
      {"sort: the sender is not looked at",
       G,
       P,
       std::nullopt,
       {"sortWithRules:", "-7", kThreeFiles},
       Expected{three, {}},
       1},
      {"sort: a blank and a non-ASCII letter arrive decoded",
       G,
       P,
       std::nullopt,
       {"sortWithRules:", "0", R"(["file:///tmp/a%20b/Z%C3%BCrich.txt"])"},
       Expected{{"/tmp/a b/Zürich.txt"}, {}},
       1},
      {"sort: a localhost URL",
       G,
       P,
       std::nullopt,
       {"sortWithRules:", "0", R"(["file://localhost/tmp/x%25y"])"},
       Expected{{"/tmp/x%y"}, {}},
       1},
      {"sort: duplicates are kept",
       G,
       P,
       std::nullopt,
       {"sortWithRules:", "0", R"(["file:///tmp/x","file:///tmp/y","file:///tmp/x"])"},
       Expected{{"/tmp/x", "/tmp/y", "/tmp/x"}, {}},
       1},
      // Moving: the tag picks the record of the list as it is now.
      {"move, tag 0 of three", G, P, kThree, {"moveTo:", "0", kOneFile}, Expected{one, "id-a"}, 1},
      {"move, tag 1 of three",
       G,
       P,
       kThree,
       {"moveTo:", "1", kThreeFiles},
       Expected{three, "id-b"},
       1},
      {"move, tag 2 of three", G, P, kThree, {"moveTo:", "2", kOneFile}, Expected{one, "id-c"}, 1},
      {"move, sender left out: tag 0",
       G,
       P,
       kThree,
       {"moveTo:", std::nullopt, kOneFile},
       Expected{one, "id-a"},
       1},
      {"move: a blank and a non-ASCII letter arrive decoded",
       G,
       P,
       kThree,
       {"moveTo:", "1", R"(["file:///tmp/a%20b/Z%C3%BCrich.txt"])"},
       Expected{{"/tmp/a b/Zürich.txt"}, "id-b"},
       1},
      {"move: an empty id is handed on",
       G,
       P,
       R"([{"id":"","name":"Nameless"}])",
       {"moveTo:", "0", kOneFile},
       Expected{one, ""},
       1},
      {"move, tag -1", G, P, kThree, {"moveTo:", "-1", kOneFile}, std::nullopt, 0},
      {"move, tag equal to the count", G, P, kThree, {"moveTo:", "3", kOneFile}, std::nullopt, 0},
      {"move, the largest tag",
       G,
       P,
       kThree,
       {"moveTo:", "9223372036854775807", kOneFile},
       std::nullopt,
       0},
      {"move, the smallest tag",
       G,
       P,
       kThree,
       {"moveTo:", "-9223372036854775808", kOneFile},
       std::nullopt,
       0},
      {"move, 2^32 over tag 0", G, P, kThree, {"moveTo:", "4294967296", kOneFile}, std::nullopt, 0},
      {"move, no destinations.json",
       G,
       P,
       std::nullopt,
       {"moveTo:", "0", kOneFile},
       std::nullopt,
       0},
      {"move, destinations.json malformed",
       G,
       P,
       R"([{"id":"id-a","name":"A"},])",
       {"moveTo:", "0", kOneFile},
       std::nullopt,
       0},
      // No selection.
      {"sort, selection left out",
       G,
       P,
       kThree,
       {"sortWithRules:", "0", std::nullopt},
       std::nullopt,
       0},
      {"sort, selection null", G, P, kThree, {"sortWithRules:", "0", "null"}, std::nullopt, 0},
      {"sort, selection empty", G, P, kThree, {"sortWithRules:", "0", "[]"}, std::nullopt, 0},
      {"move, selection left out", G, P, kThree, {"moveTo:", "0", std::nullopt}, std::nullopt, 0},
      {"move, selection null", G, P, kThree, {"moveTo:", "1", "null"}, std::nullopt, 0},
      {"move, selection empty", G, P, kThree, {"moveTo:", "2", "[]"}, std::nullopt, 0},
      // The request cannot be written: the signal goes out all the same.
      {"sort, no container",
       Grant::nothing,
       P,
       kThree,
       {"sortWithRules:", "0", kThreeFiles},
       std::nullopt,
       1},
      {"move, no container",
       Grant::nothing,
       P,
       kThree,
       {"moveTo:", "0", kThreeFiles},
       std::nullopt,
       0},
      {"sort, a file where Handoff belongs",
       G,
       Layout::handoffIsAFile,
       kThree,
       {"sortWithRules:", "0", kThreeFiles},
       std::nullopt,
       1},
      {"move, a file where Handoff belongs",
       G,
       Layout::handoffIsAFile,
       kThree,
       {"moveTo:", "1", kThreeFiles},
       std::nullopt,
       1},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(c.grant);
    if (c.destinations) scene.writeDestinations(*c.destinations);
    if (c.layout == Layout::handoffIsAFile) writeFile(scene.handoff(), "not a directory");

    scene.send(c.action);
    if (c.signals > 0) {
      EXPECT_EQ(scene.listener().waitForSignals(c.signals),
                std::vector<ReceivedSignal>(c.signals, handoffSignal()));
    }
    const auto requests = scene.requests();
    if (c.request) {
      ASSERT_EQ(requests.size(), 1u);
      const HandoffRequest& request = requests[0].second;
      EXPECT_EQ(request.paths, c.request->paths);
      EXPECT_EQ(request.destinationID, c.request->destinationID);
    } else {
      EXPECT_EQ(requests.size(), 0u);
      if (c.grant == Grant::nothing) {
        EXPECT_FALSE(fs::exists(scene.handoff())) << "no container: nothing is made";
      }
      if (c.layout == Layout::handoffIsAFile) {
        EXPECT_EQ(readFile(scene.handoff()), "not a directory");
      }
    }
    scene.expectSignalsInAll(c.signals);
  }
}

TEST(ActionsEndToEndTest, ARequestIsDatedWhenTheActionRuns) {
  const auto now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
               .count() -
           978307200.0;
  };
  Scene scene;
  const double before = now();
  scene.send({"sortWithRules:", "0", kOneFile});
  const double after = now();
  const auto requests = scene.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_GE(requests[0].second.date, before - 0.001);
  EXPECT_LE(requests[0].second.date, after + 0.001);
  scene.expectSignalsInAll(1);
}

// The host application changes the list after the menu was shown: each step writes a list,
// then chooses the item of the menu shown at the start by its tag.
TEST(ActionsEndToEndTest, AMoveActsOnTheRecordThatStandsAtItsIndexWhenChosen) {
  Scene scene;
  writeFile(scene.container() / "heartbeat", "99999999999\n");
  scene.writeDestinations(kThree);
  const std::optional<tools::Menu> menu = scene.menu();
  ASSERT_TRUE(menu);
  const tools::Menu* items = tools::findSubmenu(*menu, "Quelm");
  ASSERT_NE(items, nullptr) << *menu;
  std::vector<std::int64_t> tags;  // the tags of "Move to A", "Move to B", "Move to C"
  for (const char* title : {"Move to A", "Move to B", "Move to C"}) {
    const auto item = std::find_if(items->items.begin(), items->items.end(),
                                   [&](const tools::MenuItem& i) { return i.title == title; });
    ASSERT_NE(item, items->items.end()) << title << " is not in\n" << *menu;
    tags.push_back(item->tag);
  }

  struct Step {
    const char* name;
    std::string_view list;
    std::size_t chosen;                      // index into the menu's move items
    std::optional<std::string> destination;  // absent: nothing happens
  } const steps[] = {
      {"reordered: \"Move to B\" takes the record now second",
       R"([{"id":"id-c","name":"C"},)"
       R"({"id":"id-a","name":"A"},{"id":"id-b","name":"B"}])",
       1, "id-a"},
      {"renamed: the name does not matter",
       R"([{"id":"id-x","name":"X"},)"
       R"({"id":"id-y","name":"Y"},{"id":"id-z","name":"Z"}])",
       2, "id-z"},
      {"shortened to one: \"Move to C\" does nothing", R"([{"id":"id-b","name":"B"}])", 2,
       std::nullopt},
      {"shortened to one: \"Move to B\" does nothing", R"([{"id":"id-b","name":"B"}])", 1,
       std::nullopt},
      {"shortened to one: \"Move to A\" takes the remaining record",
       R"([{"id":"id-b","name":"B"}])", 0, "id-b"},
      {"emptied: \"Move to A\" does nothing", "[]", 0, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    scene.writeDestinations(step.list);
    const std::string tag = std::to_string(tags[step.chosen]);
    scene.expectMove({"moveTo:", tag, kPicked}, step.destination);
  }
  scene.expectSignalsInAll(scene.moves());
}

// The Finder passes the chosen item, title included. When the list has changed under the
// menu so that the record at the item's tag no longer gives the item's title, the item
// stands for the one record that does; with none or several, nothing happens. Each step
// chooses an item of the menu that showed A, B and C at tags 0, 1 and 2.
TEST(ActionsEndToEndTest, AMoveWithItsTitleGoesWhereTheTitleSaysOrNowhere) {
  Scene scene;
  constexpr std::string_view kCAB =
      R"([{"id":"id-c","name":"C"},{"id":"id-a","name":"A"},{"id":"id-b","name":"B"}])";
  struct Step {
    const char* name;
    std::string_view list;
    std::string_view tag;
    std::optional<std::string_view> title;   // JSON text; absent: no title sent
    std::optional<std::string> destination;  // absent: nothing happens
  } const steps[] = {
      {"unchanged: the record at the tag", kThree, "1", R"("Move to B")", "id-b"},
      {"reordered: the record that gives the title", kCAB, "1", R"("Move to B")", "id-b"},
      {"reordered, no title sent: the record at the tag", kCAB, "1", std::nullopt, "id-a"},
      {"replaced: no record gives the title",
       R"([{"id":"id-x","name":"X"},{"id":"id-y","name":"Y"},{"id":"id-z","name":"Z"}])", "1",
       R"("Move to B")", std::nullopt},
      {"replaced, no title sent: the record at the tag",
       R"([{"id":"id-x","name":"X"},{"id":"id-y","name":"Y"},{"id":"id-z","name":"Z"}])", "1",
       std::nullopt, "id-y"},
      {"shortened after the shown item: the record at the tag",
       R"([{"id":"id-a","name":"A"},{"id":"id-b","name":"B"}])", "1", R"("Move to B")", "id-b"},
      {"shortened before the shown item: the record that gives the title",
       R"([{"id":"id-b","name":"B"},{"id":"id-c","name":"C"}])", "1", R"("Move to B")", "id-b"},
      {"shortened, the tag past the end: the record that gives the title",
       R"([{"id":"id-b","name":"B"}])", "2", R"("Move to B")", "id-b"},
      {"shortened, the tag past the end, the title gone", R"([{"id":"id-b","name":"B"}])", "2",
       R"("Move to C")", std::nullopt},
      {"shortened, the tag past the end, no title sent", R"([{"id":"id-b","name":"B"}])", "2",
       std::nullopt, std::nullopt},
      {"duplicate titles, one at the tag: the record at the tag",
       R"([{"id":"id-b1","name":"B"},{"id":"id-b2","name":"B"},{"id":"id-a","name":"A"}])", "1",
       R"("Move to B")", "id-b2"},
      {"duplicate titles, none at the tag: nothing happens",
       R"([{"id":"id-b1","name":"B"},{"id":"id-a","name":"A"},{"id":"id-b2","name":"B"}])", "1",
       R"("Move to B")", std::nullopt},
      {"the title of no move item", kThree, "0", R"("Sort with Rules")", std::nullopt},
      {"an empty title, as no title: the record at the tag", kThree, "0", R"("")", "id-a"},
      {"the title compared as decoded text",
       R"([{"id":"id-a","name":"A"},{"id":"id-u","name":"Z\u00fcrich \"Q\""}])", "0",
       R"("Move to Zürich \"Q\"")", "id-u"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    scene.writeDestinations(step.list);
    scene.expectMove({"moveTo:", step.tag, kPicked, step.title}, step.destination);
  }

  for (const std::string_view title :
       {"5", "null", R"(["Move to A"])", R"({"text":"Move to A"})"}) {
    SCOPED_TRACE(title);
    scene.writeDestinations(kThree);
    const tools::RpcResponse response = scene.respond({"moveTo:", "0", kPicked, title});
    ASSERT_TRUE(response.error) << "a title that is not a string is a bad parameter";
    EXPECT_EQ(response.error->code, -32602);
    EXPECT_NE(response.error->message.find("title"), std::string::npos) << response.error->message;
  }
  EXPECT_EQ(scene.requests().size(), scene.moves()) << "a refused action hands nothing over";
  scene.expectSignalsInAll(scene.moves());
}

TEST(ActionsEndToEndTest, EveryHandOffWritesItsOwnFile) {
  Scene scene;
  scene.writeDestinations(kThree);
  scene.send({"sortWithRules:", "0", kOneFile});
  scene.send({"sortWithRules:", "0", kOneFile});
  scene.send({"moveTo:", "0", kOneFile});
  const auto requests = scene.requests();
  ASSERT_EQ(requests.size(), 3u) << "three hand-offs, three files";
  std::set<std::optional<std::string>> destinations;
  for (const auto& [name, request] : requests) destinations.insert(request.destinationID);
  EXPECT_EQ(destinations, (std::set<std::optional<std::string>>{std::nullopt, "id-a"}));
  scene.expectSignalsInAll(3);
}

// A group name cut at a NUL would name another group's container. A property list with
// "T\0O" in a text is unreadable, in either form: in the Info key, the start fails as it
// does for any unreadable Info.plist; in the entitlements, no group is granted. Either way
// the container of "T" stays untouched.
TEST(ActionsEndToEndTest, AGroupNameThatHoldsANulNamesNoContainer) {
  const auto withNul = [](std::string xml) {
    std::replace(xml.begin(), xml.end(), '\x7F', '\0');
    return xml;
  };
  const std::string cleanInfo = infoPlist(kPrincipalClass, "<string>T</string>");
  const std::string nulInfo = infoPlist(kPrincipalClass, "<string>T\x7FO</string>");
  const std::string cleanEntitlements = entitlementsPlist({"T"});
  const std::string nulEntitlements = entitlementsPlist({"T\x7FO"});
  struct {
    const char* name;
    std::string info;
    std::string entitlements;
    bool starts;
  } const cases[] = {
      {"Info, XML", withNul(nulInfo), cleanEntitlements, false},
      {"Info, binary", binaryPlistWithNul(nulInfo), cleanEntitlements, false},
      {"entitlements, XML", cleanInfo, withNul(nulEntitlements), true},
      {"entitlements, binary", cleanInfo, binaryPlistWithNul(nulEntitlements), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir directory;
    const TestBundle bundle(directory.path(), c.info, c.entitlements);
    const fs::path xdg = directory.path() / "data";
    const fs::path cut = groupContainer(xdg, "T");
    writeFile(cut / "heartbeat", "99999999999\n");
    writeFile(cut / "destinations.json", kThree);
    DBusSession session;
    DBusSignalListener listener(session.address());
    ExtensionProcess::Options options;
    options.environment = {{"XDG_DATA_HOME", xdg.string()},
                           {"DBUS_SESSION_BUS_ADDRESS", session.address()}};
    options.captureStandardError = true;
    ExtensionProcess extension(bundle.executable(), options);

    if (c.starts) {
      const std::optional<std::string> menu = extension.call(
          "menuForMenuKind", R"({"menuKind":0,"selectedItemURLs":["file:///tmp/x"]})", 1);
      ASSERT_TRUE(menu);
      EXPECT_NE(menu->find("Open Quelm to Use This Menu"), std::string::npos) << *menu;
      const std::optional<std::string> sorted =
          extension.request(sendActionRequest({"sortWithRules:", "0", kOneFile}, 2));
      ASSERT_TRUE(sorted);
      EXPECT_EQ(tools::parseResponse(*sorted).result, "null");
      EXPECT_EQ(listener.waitForSignals(1), std::vector<ReceivedSignal>{handoffSignal()});
      EXPECT_EQ(extension.wait(), kSuccess);
    } else {
      EXPECT_EQ(extension.wait(), (tools::ExitStatus{true, 1, 0}));
      EXPECT_TRUE(extension.standardError().ends_with(
          ": the Info dictionary names no NSExtensionPrincipalClass\n"))
          << extension.standardError();
    }
    EXPECT_EQ(entriesOf(xdg / "group-containers"), std::set<std::string>{"T"});
    EXPECT_EQ(entriesOf(cut), (std::set<std::string>{"destinations.json", "heartbeat"}));
  }
}

}  // namespace
}  // namespace quelm::testing
