// The menu through the real extension process: a bundle laid out in a temporary directory,
// a shared container under a temporary XDG_DATA_HOME, and the extension host protocol on the
// process's standard input and output.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/container_content.hpp"
#include "support/directory_watch.hpp"
#include "support/extension_scene.hpp"

namespace quelm::testing {
namespace {

using tools::ExitStatus;
using tools::ExtensionProcess;
using tools::Menu;
using tools::RpcResponse;

constexpr std::string_view kDefaultGroup = "com.mirnovask.quelm";

// Lays out `entry` at `path`, making the directories above it first.
void layOut(const fs::path& path, const EntryLayout& entry) {
  fs::create_directories(path.parent_path());
  layOutEntry(path, entry);
}

// The menu answered to `request`; failures are reported through the test.
std::optional<Menu> askMenu(ExtensionProcess& extension, const std::string& request) {
  return menuIn(roundTrip(extension, request));
}

// ---- Menu layouts ----

struct LayoutCase {
  const char* name;
  EntryLayout heartbeat;
  EntryLayout destinations;
  // The destination names of the running layout; absent for the hint layout.
  std::optional<std::vector<std::string>> running;
};

TEST(MenuEndToEndTest, LayoutFollowsTheHeartbeatAndTheDestinationList) {
  const std::vector<std::string> none;
  const std::vector<std::string> abc = {"A", "B", "C"};
  const std::string_view abcJson =
      R"([{"id":"a","name":"A"},{"name":"B","id":"b","extra":1},{"id":"c","name":"C"}])";
  const LayoutCase cases[] = {
      // The rules of the list are the container's to test; end to end, one list that fails
      // after a good record shows none of it.
      {"running, one element lacks its name",
       {Entry::freshTime},
       {Entry::text, R"([{"id":"a","name":"A"},{"id":"b"}])"},
       none},
      {"running, three destinations", {Entry::freshTime}, {Entry::text, abcJson}, abc},
      {"running, heartbeat an hour ahead", {Entry::futureTime}, {Entry::text, abcJson}, abc},
      {"running, names used as they are",
       {Entry::freshTime},
       {Entry::text, R"([{"id":"1","name":""},{"id":"2","name":"Same"},{"id":"3","name":"Same"},)"
                     R"({"id":"4","name":" Ünïcödé 📁 \"q\"\n\\ "}])"},
       std::vector<std::string>{"", "Same", "Same", " Ünïcödé 📁 \"q\"\n\\ "}},
      {"stale heartbeat", {Entry::staleTime}, {Entry::text, abcJson}, std::nullopt},
      {"no heartbeat", {Entry::absent}, {Entry::text, abcJson}, std::nullopt},
      {"heartbeat not a number", {Entry::text, "soon\n"}, {Entry::text, abcJson}, std::nullopt},
      {"heartbeat empty", {Entry::text, ""}, {Entry::text, abcJson}, std::nullopt},
      {"heartbeat a directory", {Entry::directory}, {Entry::text, abcJson}, std::nullopt},
      {"heartbeat a FIFO", {Entry::fifo}, {Entry::text, abcJson}, std::nullopt},
      {"heartbeat a link to /dev/zero", {Entry::devZero}, {Entry::text, abcJson}, std::nullopt},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir xdg;
    const fs::path container = groupContainer(xdg.path(), kTestAppGroup);
    fs::create_directories(container);
    layOut(container / "heartbeat", c.heartbeat);
    layOut(container / "destinations.json", c.destinations);
    DirectoryWatch opened(container, IN_OPEN);

    ExtensionProcess extension(grantedBundle().executable(), extensionOptions(xdg.path()));
    std::optional<Menu> menu = askMenu(extension, menuRequest(1));
    const Menu expected = c.running ? runningMenu(*c.running) : hintMenu();
    EXPECT_EQ(menu, expected);
    if (!c.running) {
      EXPECT_EQ(opened.names().count("destinations.json"), 0u)
          << "the hint layout reads no destination list";
    }
    EXPECT_EQ(extension.wait(), kSuccess);
    EXPECT_EQ(extension.remainingOutput(), "");
  }
}

TEST(MenuEndToEndTest, EveryMenuReadsTheContainerAfresh) {
  TempDir xdg;
  const fs::path container = groupContainer(xdg.path(), kTestAppGroup);
  ExtensionProcess extension(grantedBundle().executable(), extensionOptions(xdg.path()));

  EXPECT_EQ(askMenu(extension, menuRequest(1)), hintMenu()) << "no container yet";
  layOut(container / "heartbeat", {Entry::freshTime});
  EXPECT_EQ(askMenu(extension, menuRequest(2)), runningMenu({}));
  writeFile(container / "destinations.json", destinationsJSON({"Archive", "Inbox"}));
  EXPECT_EQ(askMenu(extension, menuRequest(3)), runningMenu({"Archive", "Inbox"}));
  writeFile(container / "destinations.json", destinationsJSON({"Inbox"}));
  EXPECT_EQ(askMenu(extension, menuRequest(4)), runningMenu({"Inbox"}));
  writeFile(container / "heartbeat", heartbeatAged(3600));
  EXPECT_EQ(askMenu(extension, menuRequest(5)), hintMenu());

  EXPECT_EQ(extension.wait(), kSuccess);
}

TEST(MenuEndToEndTest, OnlyMenuKindZeroGetsAMenuAndOtherKindsReadNothing) {
  TempDir xdg;
  const fs::path container = groupContainer(xdg.path(), kTestAppGroup);
  layOut(container / "heartbeat", {Entry::freshTime});
  writeFile(container / "destinations.json", destinationsJSON({"A"}));
  ExtensionProcess extension(grantedBundle().executable(), extensionOptions(xdg.path()));

  const char* const kinds[] = {
      "1", "2", "255", "4294967296", "9223372036854775808", "18446744073709551615"};
  std::int64_t id = 1;
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    DirectoryWatch opened(container, IN_OPEN);
    std::optional<RpcResponse> response = roundTrip(extension, menuRequest(id, kind));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->id, std::to_string(id));
    EXPECT_FALSE(response->error) << response->error->message;
    EXPECT_EQ(response->result, "null");
    EXPECT_EQ(opened.names(), std::set<std::string>{}) << "nothing is read for another kind";
    ++id;
  }
  EXPECT_EQ(askMenu(extension, menuRequest(id)), runningMenu({"A"}));
  EXPECT_EQ(extension.wait(), kSuccess);
}

TEST(MenuEndToEndTest, TheMenuDependsNeitherOnTheSelectionNorOnOtherMembers) {
  TempDir xdg;
  const fs::path container = groupContainer(xdg.path(), kTestAppGroup);
  layOut(container / "heartbeat", {Entry::freshTime});
  writeFile(container / "destinations.json", destinationsJSON({"A"}));

  std::string manyURLs = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) manyURLs += ",";
    manyURLs += "\"file:///tmp/some%20directory/file-" + std::to_string(i) + ".txt\"";
  }
  manyURLs += "]";

  struct {
    const char* name;
    std::string params;
  } const cases[] = {
      {"selection left out", R"({"menuKind":0})"},
      {"selection null", R"({"menuKind":0,"selectedItemURLs":null})"},
      {"selection empty", R"({"menuKind":0,"selectedItemURLs":[]})"},
      {"two files, one through localhost",
       R"({"menuKind":0,"selectedItemURLs":["file:///tmp/a%20b.txt","file://localhost/etc/"]})"},
      {"members in another order", R"({"selectedItemURLs":["file:///x"],"menuKind":0})"},
      {"a selection on a line of more than a megabyte",
       R"({"menuKind":0,"selectedItemURLs":)" + manyURLs + "}"},
  };
  ExtensionProcess extension(grantedBundle().executable(), extensionOptions(xdg.path()));
  std::int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = rpcRequest(std::to_string(id++), "menuForMenuKind", c.params);
    EXPECT_EQ(askMenu(extension, request), runningMenu({"A"}));
  }
  EXPECT_EQ(extension.wait(), kSuccess);
}

// The start makes the granted container, which the sandbox grants; the menu makes nothing.
TEST(MenuEndToEndTest, AMenuCreatesNothingOnDisk) {
  TempDir xdg;
  ExtensionProcess extension(grantedBundle().executable(), extensionOptions(xdg.path()));
  EXPECT_EQ(askMenu(extension, menuRequest(1)), hintMenu());
  std::optional<RpcResponse> urls =
      roundTrip(extension, R"({"jsonrpc":"2.0","id":2,"method":"directoryURLs"})");
  ASSERT_TRUE(urls);
  EXPECT_EQ(extension.wait(), kSuccess);
  EXPECT_EQ(entriesOf(xdg.path()), std::set<std::string>{"group-containers"});
  EXPECT_EQ(entriesOf(containerUnder(xdg.path()).parent_path()),
            std::set<std::string>{containerUnder(xdg.path()).filename()});
  EXPECT_TRUE(fs::is_empty(containerUnder(xdg.path()))) << "nothing is made in the container";
}

// ---- The protocol ----

TEST(ProtocolEndToEndTest, DirectoryURLsAnswersTheRootAlone) {
  TempDir xdg;
  ExtensionProcess extension(grantedBundle().executable(), extensionOptions(xdg.path()));
  std::optional<RpcResponse> response =
      roundTrip(extension, R"({"jsonrpc":"2.0","id":"root","method":"directoryURLs"})");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->id, R"("root")");
  EXPECT_FALSE(response->error);
  EXPECT_EQ(response->result, R"(["file:///"])");
  EXPECT_EQ(extension.wait(), kSuccess);
}

TEST(ProtocolEndToEndTest, RequestsAreAnsweredInTheOrderTheyCome) {
  TempDir xdg;
  ExtensionProcess extension(grantedBundle().executable(), extensionOptions(xdg.path()));
  // All requests are written before any answer is read.
  extension.sendLine(menuRequest(1));
  extension.sendLine(R"({"jsonrpc":"2.0","id":2,"method":"directoryURLs"})");
  extension.sendLine(menuRequest(3, "1"));
  extension.sendLine("not JSON");
  extension.sendLine(R"({"jsonrpc":"2.0","id":"five","method":"directoryURLs"})");
  extension.closeInput();
  const char* const ids[] = {"1", "2", "3", "null", R"("five")"};
  for (const char* id : ids) {
    std::optional<std::string> line = extension.readLine();
    ASSERT_TRUE(line) << "no response with id " << id;
    EXPECT_EQ(tools::parseResponse(*line).id, id) << *line;
  }
  EXPECT_EQ(extension.wait(), kSuccess);
  EXPECT_EQ(extension.remainingOutput(), "");
}

struct ErrorCase {
  const char* name;
  std::string_view line;
  std::int64_t code;
  std::string_view id;  // the id of the error response
  // Null will do instead of `id`: JSON-RPC leaves open whether a request found invalid is
  // answered with its own id.
  bool idMayBeNull = false;
};

TEST(ProtocolEndToEndTest, BadInputGetsAnErrorAndTheExtensionGoesOn) {
  const ErrorCase cases[] = {
      // Not JSON.
      {"plain text", "this is not json", -32700, "null"},
      {"cut short", R"({"jsonrpc":"2.0","id":1,"method":"directoryURLs")", -32700, "null"},
      {"trailing comma", R"({"jsonrpc":"2.0","id":1,"method":"directoryURLs",})", -32700, "null"},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"directory\xff\"}", -32700,
       "null"},
      {"two objects on one line",
       R"({"jsonrpc":"2.0","id":1,"method":"directoryURLs"} {"jsonrpc":"2.0","id":2,"method":"directoryURLs"})",
       -32700, "null"},
      // Not a request.
      {"empty array", "[]", -32600, "null"},
      {"an array of a request", R"([{"jsonrpc":"2.0","id":1,"method":"directoryURLs"}])", -32600,
       "null"},
      {"a number", "42", -32600, "null"},
      {"a string", R"("directoryURLs")", -32600, "null"},
      {"null", "null", -32600, "null"},
      {"no method", R"({"jsonrpc":"2.0","id":2})", -32600, "2", true},
      {"no jsonrpc", R"({"id":3,"method":"directoryURLs"})", -32600, "3", true},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":4,"method":"directoryURLs"})", -32600, "4", true},
      {"jsonrpc a number", R"({"jsonrpc":2.0,"id":5,"method":"directoryURLs"})", -32600, "5", true},
      {"method a number", R"({"jsonrpc":"2.0","id":6,"method":7})", -32600, "6", true},
      {"id an array", R"({"jsonrpc":"2.0","id":[7],"method":"directoryURLs"})", -32600, "null"},
      // Unknown methods.
      {"unknown method", R"({"jsonrpc":"2.0","id":8,"method":"noSuchMethod"})", -32601, "8"},
      {"method in other case", R"({"jsonrpc":"2.0","id":"nine","method":"DirectoryURLs"})", -32601,
       R"("nine")"},
      // Bad menuForMenuKind params (numbers beyond the range: the hostile lines).
      {"no params", R"({"jsonrpc":"2.0","id":10,"method":"menuForMenuKind"})", -32602, "10"},
      {"no menuKind", R"({"jsonrpc":"2.0","id":11,"method":"menuForMenuKind","params":{}})", -32602,
       "11"},
      {"params an array", R"({"jsonrpc":"2.0","id":12,"method":"menuForMenuKind","params":[0]})",
       -32602, "12"},
      {"menuKind 0.5",
       R"({"jsonrpc":"2.0","id":15,"method":"menuForMenuKind","params":{"menuKind":0.5}})", -32602,
       "15"},
      {"menuKind 1.0",
       R"({"jsonrpc":"2.0","id":16,"method":"menuForMenuKind","params":{"menuKind":1.0}})", -32602,
       "16"},
      {"menuKind 1e2",
       R"({"jsonrpc":"2.0","id":17,"method":"menuForMenuKind","params":{"menuKind":1e2}})", -32602,
       "17"},
      {"menuKind a string",
       R"({"jsonrpc":"2.0","id":18,"method":"menuForMenuKind","params":{"menuKind":"0"}})", -32602,
       "18"},
      {"menuKind null",
       R"({"jsonrpc":"2.0","id":19,"method":"menuForMenuKind","params":{"menuKind":null}})", -32602,
       "19"},
      {"menuKind true",
       R"({"jsonrpc":"2.0","id":20,"method":"menuForMenuKind","params":{"menuKind":true}})", -32602,
       "20"},
      // Bad selections.
      {"selection a string",
       R"({"jsonrpc":"2.0","id":21,"method":"menuForMenuKind","params":{"menuKind":0,"selectedItemURLs":"file:///a"}})",
       -32602, "21"},
      {"selection an object",
       R"({"jsonrpc":"2.0","id":22,"method":"menuForMenuKind","params":{"menuKind":0,"selectedItemURLs":{}}})",
       -32602, "22"},
      {"selection holds a number",
       R"({"jsonrpc":"2.0","id":23,"method":"menuForMenuKind","params":{"menuKind":0,"selectedItemURLs":[1]}})",
       -32602, "23"},
      {"selection holds null",
       R"({"jsonrpc":"2.0","id":24,"method":"menuForMenuKind","params":{"menuKind":0,"selectedItemURLs":[null]}})",
       -32602, "24"},
      {"relative URL",
       R"({"jsonrpc":"2.0","id":25,"method":"menuForMenuKind","params":{"menuKind":0,"selectedItemURLs":["a.txt"]}})",
       -32602, "25"},
      {"plain path",
       R"({"jsonrpc":"2.0","id":26,"method":"menuForMenuKind","params":{"menuKind":0,"selectedItemURLs":["/tmp/a"]}})",
       -32602, "26"},
      {"http URL",
       R"({"jsonrpc":"2.0","id":27,"method":"menuForMenuKind","params":{"menuKind":0,"selectedItemURLs":["http://example.com/a"]}})",
       -32602, "27"},
      {"file URL of another host",
       R"({"jsonrpc":"2.0","id":28,"method":"menuForMenuKind","params":{"menuKind":0,"selectedItemURLs":["file://example.com/a"]}})",
       -32602, "28"},
      {"file URL without a path",
       R"({"jsonrpc":"2.0","id":29,"method":"menuForMenuKind","params":{"menuKind":0,"selectedItemURLs":["file:relative"]}})",
       -32602, "29"},
      {"malformed escape",
       R"({"jsonrpc":"2.0","id":30,"method":"menuForMenuKind","params":{"menuKind":0,"selectedItemURLs":["file:///a%2"]}})",
       -32602, "30"},
      {"escaped NUL",
       R"({"jsonrpc":"2.0","id":31,"method":"menuForMenuKind","params":{"menuKind":0,"selectedItemURLs":["file:///a%00b"]}})",
       -32602, "31"},
      {"a query",
       R"({"jsonrpc":"2.0","id":32,"method":"menuForMenuKind","params":{"menuKind":0,"selectedItemURLs":["file:///a?x=1"]}})",
       -32602, "32"},
      {"one bad URL after a good one",
       R"({"jsonrpc":"2.0","id":33,"method":"menuForMenuKind","params":{"menuKind":0,"selectedItemURLs":["file:///a","a"]}})",
       -32602, "33"},
      // Bad sendAction params.
      {"unknown action",
       R"({"jsonrpc":"2.0","id":34,"method":"sendAction","params":{"action":"deleteEverything:","sender":{"tag":0},"selectedItemURLs":["file:///a"]}})",
       -32602, "34"},
      {"an action without its colon",
       R"({"jsonrpc":"2.0","id":35,"method":"sendAction","params":{"action":"moveTo","sender":{"tag":0},"selectedItemURLs":["file:///a"]}})",
       -32602, "35"},
      {"no action",
       R"({"jsonrpc":"2.0","id":36,"method":"sendAction","params":{"sender":{"tag":0}}})", -32602,
       "36"},
      {"action a number",
       R"({"jsonrpc":"2.0","id":37,"method":"sendAction","params":{"action":5}})", -32602, "37"},
      {"tag a string",
       R"({"jsonrpc":"2.0","id":38,"method":"sendAction","params":{"action":"sortWithRules:","sender":{"tag":"0"}}})",
       -32602, "38"},
      {"tag 1.5",
       R"({"jsonrpc":"2.0","id":40,"method":"sendAction","params":{"action":"moveTo:","sender":{"tag":1.5}}})",
       -32602, "40"},
      {"sender a string",
       R"({"jsonrpc":"2.0","id":41,"method":"sendAction","params":{"action":"sortWithRules:","sender":"menu"}})",
       -32602, "41"},
      {"action with a bad selection",
       R"({"jsonrpc":"2.0","id":42,"method":"sendAction","params":{"action":"sortWithRules:","selectedItemURLs":["http://example.com/a"]}})",
       -32602, "42"},
  };

  TempDir xdg;
  ExtensionProcess extension(grantedBundle().executable(), extensionOptions(xdg.path()));
  std::int64_t checkId = 1000;
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(c.line);
    std::optional<RpcResponse> response = roundTrip(extension, c.line);
    ASSERT_TRUE(response) << "the extension stopped serving";
    ASSERT_TRUE(response->error) << "answered with result " << *response->result;
    EXPECT_EQ(response->error->code, c.code) << response->error->message;
    EXPECT_NE(response->error->message, "") << "the message says what was wrong";
    if (!(c.idMayBeNull && response->id == "null")) {
      EXPECT_EQ(response->id, c.id);
    }
    // The next request is served as if nothing had happened.
    std::optional<RpcResponse> check = roundTrip(extension, menuRequest(checkId, "1"));
    ASSERT_TRUE(check) << "the extension stopped serving";
    EXPECT_EQ(check->id, std::to_string(checkId));
    EXPECT_EQ(check->result, "null");
    ++checkId;
  }
  EXPECT_EQ(extension.wait(), kSuccess);
  EXPECT_EQ(extension.remainingOutput(), "");
}

TEST(ProtocolEndToEndTest, ARequestWithoutIdIsNotAnswered) {
  const char* const notifications[] = {
      R"({"jsonrpc":"2.0","method":"menuForMenuKind","params":{"menuKind":0}})",
      R"({"jsonrpc":"2.0","method":"menuForMenuKind","params":{"menuKind":1}})",
      R"({"jsonrpc":"2.0","method":"directoryURLs"})",
      R"({"jsonrpc":"2.0","method":"noSuchMethod"})",
      R"({"jsonrpc":"2.0","method":"menuForMenuKind","params":{"menuKind":-1}})",
      R"({"jsonrpc":"2.0","method":"sendAction","params":{"action":"deleteEverything:"}})",
      R"({"jsonrpc":"2.0","method":"sendAction","params":{"action":"sortWithRules:","selectedItemURLs":["file:///tmp/a.txt"]}})",
  };
  TempDir xdg;
  const fs::path container = groupContainer(xdg.path(), kTestAppGroup);
  layOut(container / "heartbeat", {Entry::freshTime});
  ExtensionProcess extension(grantedBundle().executable(), extensionOptions(xdg.path()));
  std::int64_t id = 1;
  for (const char* notification : notifications) {
    SCOPED_TRACE(notification);
    extension.sendLine(notification);
    // The first line that comes back answers the request that follows.
    std::optional<RpcResponse> response =
        roundTrip(extension, rpcRequest(std::to_string(id), "directoryURLs"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->id, std::to_string(id));
    EXPECT_EQ(response->result, R"(["file:///"])");
    ++id;
  }
  EXPECT_EQ(extension.wait(), kSuccess);
  EXPECT_EQ(extension.remainingOutput(), "");
  // Unanswered is not ignored: the sort was carried out and handed one request over.
  std::size_t requests = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(container / "Handoff", error)) {
    if (entry.path().extension() == ".json") ++requests;
  }
  EXPECT_EQ(requests, 1u);
}

TEST(ProtocolEndToEndTest, TheEndOfInputEndsTheExtensionWithStatusZero) {
  struct {
    const char* name;
    std::vector<std::string> lines;
  } const cases[] = {
      {"no request at all", {}},
      {"after a menu", {menuRequest(1)}},
      {"after bad input", {"not JSON", "[]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir xdg;
    ExtensionProcess extension(grantedBundle().executable(),
                               extensionOptions(xdg.path(), std::nullopt, true));
    for (const std::string& line : c.lines) extension.sendLine(line);
    extension.closeInput();
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_TRUE(extension.readLine());
    EXPECT_EQ(extension.wait(), kSuccess);
    EXPECT_EQ(extension.remainingOutput(), "");
  }
}

// ---- The bundle ----

TEST(ExtensionStartTest, AMissingOrUnknownPrincipalClassFailsTheStart) {
  const std::string noNSExtension = plistDocument(
      "<key>CFBundleExecutable</key><string>QuelmFinderSync</string>\n"
      "<key>QuelmAppGroup</key>" +
      plistString(kTestAppGroup) + "\n");
  struct {
    const char* name;
    std::optional<std::string> info;  // absent: no Info.plist
  } const cases[] = {
      {"no principal class", infoPlist(std::nullopt, plistString(kTestAppGroup))},
      {"unknown principal class", infoPlist("NoSuchExtension", plistString(kTestAppGroup))},
      {"principal class in other case",
       infoPlist("quelmfinderextension", plistString(kTestAppGroup))},
      {"principal class empty", infoPlist("", plistString(kTestAppGroup))},
      {"no NSExtension dictionary", noNSExtension},
      {"Info.plist not a property list", "not a property list"},
      {"no Info.plist", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir directory;
    TestBundle bundle(directory.path(), c.info.value_or(""), testEntitlementsPlist());
    if (!c.info) fs::remove(bundle.path() / "Contents" / "Info.plist");
    ExtensionProcess extension(bundle.executable(),
                               extensionOptions(directory.path(), std::nullopt, true));
    EXPECT_EQ(extension.wait(), (ExitStatus{true, 1, 0}));
    EXPECT_EQ(extension.remainingOutput(), "") << "standard output carries responses only";
    const std::string& error = extension.standardError();
    EXPECT_GT(error.size(), 1u);
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_TRUE(error.ends_with("\n")) << error;
  }
}

TEST(ExtensionStartTest, AnExecutableOutsideABundleHasNoPrincipalClass) {
  TempDir directory;
  const fs::path executable = directory.path() / "bin" / "QuelmFinderSync";
  installExtensionExecutable(executable);
  ExtensionProcess extension(executable, extensionOptions(directory.path(), std::nullopt, true));
  EXPECT_EQ(extension.wait(), (ExitStatus{true, 1, 0}));
  EXPECT_EQ(extension.remainingOutput(), "");
  EXPECT_EQ(std::count(extension.standardError().begin(), extension.standardError().end(), '\n'), 1)
      << extension.standardError();
}

struct AppGroupCase {
  const char* name;
  std::optional<std::string> appGroupValue;  // raw plist XML; absent leaves the key out
  std::vector<std::string> granted;
  // Places under XDG_DATA_HOME that get a fresh heartbeat and one destination named after
  // the place, as {path relative to XDG_DATA_HOME, name}.
  std::vector<std::pair<std::string, std::string>> places;
  // The destination named in the running layout; absent for the hint layout.
  std::optional<std::string> used;
};

TEST(AppGroupEndToEndTest, TheInfoKeyAndTheEntitlementsChooseTheContainer) {
  const std::string G(kTestAppGroup);
  const std::string D(kDefaultGroup);
  const std::string inG = "group-containers/" + G;
  const std::string inD = "group-containers/" + D;
  const std::vector<std::pair<std::string, std::string>> gAndD = {{inG, "G"}, {inD, "D"}};
  const AppGroupCase cases[] = {
      {"text naming the granted group", plistString(G), {G}, gAndD, "G"},
      {"another granted group",
       plistString("other.group"),
       {G, "other.group"},
       {{inG, "G"}, {"group-containers/other.group", "other"}},
       "other"},
      {"a group with a blank and a non-ASCII letter",
       plistString("my grüppe"),
       {G, "my grüppe"},
       {{inG, "G"}, {"group-containers/my grüppe", "mine"}},
       "mine"},
      {"a group not granted",
       plistString("other.group"),
       {G},
       {{inG, "G"}, {inD, "D"}, {"group-containers/other.group", "other"}},
       std::nullopt},
      {"the text is not trimmed", plistString(" " + G), {G}, gAndD, std::nullopt},
      {"empty text, even when granted",
       "<string></string>",
       {G, ""},
       {{inG, "G"}, {inD, "D"}, {"group-containers", "all"}},
       std::nullopt},
      {"\".\" names no container",
       plistString("."),
       {G, "."},
       {{inG, "G"}, {"group-containers", "all"}},
       std::nullopt},
      {"\"..\" names no container",
       plistString(".."),
       {G, ".."},
       {{inG, "G"}, {"", "xdg"}},
       std::nullopt},
      {"a \"/\" names no container",
       plistString("nested/group"),
       {G, "nested/group"},
       {{inG, "G"}, {"group-containers/nested/group", "nested"}},
       std::nullopt},
      {"no key: the default group", std::nullopt, {D, G}, gAndD, "D"},
      {"an integer: the default group", "<integer>5</integer>", {D, G}, gAndD, "D"},
      {"a boolean: the default group", "<true/>", {D, G}, gAndD, "D"},
      {"a real: the default group", "<real>1.5</real>", {D, G}, gAndD, "D"},
      {"an array: the default group", "<array>" + plistString(G) + "</array>", {D, G}, gAndD, "D"},
      {"a dictionary: the default group",
       "<dict><key>group</key>" + plistString(G) + "</dict>",
       {D, G},
       gAndD,
       "D"},
      {"a date: the default group", "<date>2024-01-01T00:00:00Z</date>", {D, G}, gAndD, "D"},
      {"data: the default group", "<data>aGVsbG8=</data>", {D, G}, gAndD, "D"},
      {"the default group not granted", "<integer>5</integer>", {G}, gAndD, std::nullopt},
      {"no group granted at all", plistString(G), {}, gAndD, std::nullopt},
  };
  for (const AppGroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir directory;
    TestBundle bundle(directory.path(), infoPlist(kPrincipalClass, c.appGroupValue),
                      entitlementsPlist(c.granted));
    const fs::path xdg = directory.path() / "data";
    for (const auto& [place, name] : c.places) {
      layOut(xdg / place / "heartbeat", {Entry::freshTime});
      writeFile(xdg / place / "destinations.json", destinationsJSON({name}));
    }
    ExtensionProcess extension(bundle.executable(), extensionOptions(xdg));
    EXPECT_EQ(askMenu(extension, menuRequest(1)), c.used ? runningMenu({*c.used}) : hintMenu());
    EXPECT_EQ(extension.wait(), kSuccess);
  }
}

TEST(AppGroupEndToEndTest, WithoutAnAbsoluteXdgDataHomeTheContainerIsUnderHome) {
  struct {
    const char* name;
    std::optional<std::string> xdg;  // absent: unset
  } const cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"relative", "relative/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir directory;
    const fs::path home = directory.path() / "home";
    const fs::path container = groupContainer(home / ".local" / "share", kTestAppGroup);
    layOut(container / "heartbeat", {Entry::freshTime});
    writeFile(container / "destinations.json", destinationsJSON({"home"}));
    // A container where a relative XDG_DATA_HOME would lead from the current directory.
    const fs::path wrong = groupContainer(directory.path() / "relative" / "data", kTestAppGroup);
    layOut(wrong / "heartbeat", {Entry::freshTime});
    writeFile(wrong / "destinations.json", destinationsJSON({"relative"}));

    ExtensionProcess::Options options;
    options.environment = {
        {"XDG_DATA_HOME", c.xdg},
        {"HOME", home.string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (directory.path() / "no-bus").string()},
    };
    options.workingDirectory = directory.path();
    ExtensionProcess extension(grantedBundle().executable(), options);
    EXPECT_EQ(askMenu(extension, menuRequest(1)), runningMenu({"home"}));
    EXPECT_EQ(extension.wait(), kSuccess);
  }
}

}  // namespace
}  // namespace quelm::testing
