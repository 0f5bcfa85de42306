// quelm-finder as a person runs it: the built tool, against a bundle laid out for the test
// and a shared container in a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "container/handoff_request.hpp"
#include "platform/file_manager.hpp"
#include "platform/linux/property_list.hpp"
#include "platform/url.hpp"
#include "support/container_content.hpp"
#include "support/dbus_session.hpp"
#include "support/extension_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bundle.hpp"

namespace quelm::testing {
namespace {

namespace fs = std::filesystem;
using tools::ExitStatus;
using tools::ExtensionProcess;

const fs::path kFinder = fs::path(QUELM_BINARY_DIR) / "quelm-finder";

struct ToolRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs quelm-finder with `arguments` in `directory`, with its data (and the extension's)
// under `xdg`, and the session bus at `bus` (by default an address where no bus is).
ToolRun runFinder(const std::vector<std::string>& arguments, const fs::path& xdg,
                  const fs::path& directory, std::optional<std::string> dataHome = std::nullopt,
                  std::optional<std::string> bus = std::nullopt) {
  ExtensionProcess::Options options;
  options.arguments = arguments;
  options.environment = {
      {"XDG_DATA_HOME", dataHome ? *dataHome : xdg.string()},
      {"HOME", (xdg / "home").string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus ? *bus : "unix:path=" + (xdg / "no-bus").string()},
  };
  options.workingDirectory = directory;
  options.captureStandardError = true;
  ExtensionProcess finder(kFinder, options);
  ToolRun run;
  run.status = finder.wait();
  run.out = finder.remainingOutput();
  run.err = finder.standardError();
  return run;
}

// The lines of `text`, each without its "\n".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

constexpr ExitStatus kSuccess{true, 0, 0};
constexpr ExitStatus kFailure{true, 1, 0};

// One bundle around the built extension, a container for it and a working directory.
class QuelmFinderToolTest : public ::testing::Test {
 protected:
  QuelmFinderToolTest()
      : bundle_(dir_.path(), testInfoPlist(), testEntitlementsPlist()),
        xdg_(dir_.path() / "data"),
        container_(groupContainer(xdg_, kTestAppGroup)),
        work_(dir_.path() / "work") {
    fs::create_directories(container_);
    fs::create_directories(work_);
  }

  void hostRunning(std::string_view destinations) {
    writeFile(container_ / "heartbeat", heartbeatAged(0));
    writeFile(container_ / "destinations.json", destinations);
  }
  void hostGone() { writeFile(container_ / "heartbeat", heartbeatAged(3600)); }

  // What the extension says, through quelm-finder, when the menu holds only the hint.
  std::string hintLine() const {
    return "QuelmFinderSync: the host application counts as not running: the heartbeat " +
           container_.string() +
           "/heartbeat is 3600 seconds old; it counts while it is younger than 15 seconds\n";
  }

  // The one request in Handoff, by its file's name; empty when there is none or several.
  std::string handedOffFile() const {
    if (!fs::is_directory(container_ / "Handoff")) return {};
    const std::set<std::string> names = entriesOf(container_ / "Handoff");
    return names.size() == 1 ? *names.begin() : std::string();
  }

  // Runs quelm-finder on the test's bundle, with a session bus of the test's own.
  ToolRun finder(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--extension", bundle_.path().string()});
    return runFinder(arguments, xdg_, work_, std::nullopt, bus_.address());
  }

  // The paths of the one request in Handoff; empty when there is none or several.
  std::vector<std::string> handedOffPaths() const {
    std::vector<fs::path> files;
    if (fs::is_directory(container_ / "Handoff")) {
      for (const auto& entry : fs::directory_iterator(container_ / "Handoff")) {
        files.push_back(entry.path());
      }
    }
    if (files.size() != 1) return {};
    const auto request = container::decodeHandoffRequest(readFile(files.front()));
    return request ? request->paths : std::vector<std::string>{};
  }

  // A stand-in for the extension that passes each line on to the real one and puts `list`
  // in place of destinations.json once the menu has been answered: a host that changes its
  // list while the menu is open.
  fs::path extensionChangingTheListTo(std::string_view list) {
    const fs::path next = dir_.path() / "next-list";
    writeFile(next, list);
    const fs::path script = dir_.path() / "changing-list";
    writeFile(script,
              "#!/bin/sh\n"
              "{ IFS= read -r line; printf '%s\\n' \"$line\"; IFS= read -r line;\n"
              "  mv '" +
                  next.string() + "' '" + (container_ / "destinations.json").string() +
                  "'; printf '%s\\n' \"$line\"; } | exec '" + bundle_.executable().string() +
                  "'\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  DBusSession bus_;
  TempDir dir_;
  TestBundle bundle_;
  fs::path xdg_;
  fs::path container_;
  fs::path work_;
};

constexpr std::string_view kTwoDestinations =
    R"([{"id":"1","name":"Archive"},{"id":"2","name":"Ünïcödé 📁"}])";

TEST_F(QuelmFinderToolTest, MenuPrintsTheTree) {
  struct {
    const char* name;
    bool running;
    std::string_view destinations;
    std::string expected;
  } const cases[] = {
      {"running with two destinations", true, kTwoDestinations,
       "Quelm\n"
       "  Sort with Rules                 [sortWithRules: tag 0]\n"
       "  ────────────────\n"
       "  Move to Archive                 [moveTo: tag 0]\n"
       "  Move to Ünïcödé 📁              [moveTo: tag 1]\n"},
      {"running without destinations", true, "[]",
       "Quelm\n"
       "  Sort with Rules                 [sortWithRules: tag 0]\n"
       "  ────────────────\n"},
      {"a long title moves the column for all", true,
       R"([{"id":"1","name":"a destination with a long name"},{"id":"2","name":"x\ty"}])",
       "Quelm\n"
       "  Sort with Rules                         [sortWithRules: tag 0]\n"
       "  ────────────────\n"
       "  Move to a destination with a long name  [moveTo: tag 0]\n"
       "  Move to x\\ty                            [moveTo: tag 1]\n"},
      {"what a terminal would not show is escaped", true,
       R"([{"id":"1","name":"Arch\u202eevi\u200b \"A\""}])",
       "Quelm\n"
       "  Sort with Rules                    [sortWithRules: tag 0]\n"
       "  ────────────────\n"
       "  Move to Arch\\u202eevi\\u200b \\\"A\\\"  [moveTo: tag 0]\n"},
      {"host application not running", false, "[]",
       "Quelm\n"
       "  Open Quelm to Use This Menu     (disabled)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.running) {
      hostRunning(c.destinations);
    } else {
      hostGone();
    }
    ToolRun run = finder({"menu", "a b.txt", "/tmp/ü.txt"});
    EXPECT_EQ(run.status, kSuccess) << run.err;
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.err, c.running ? "" : hintLine());
  }
}

TEST_F(QuelmFinderToolTest, ChooseRefusesWhatCannotBeChosen) {
  struct {
    const char* name;
    bool running;
    std::string title;
    std::vector<std::string> inMessage;
  } const cases[] = {
      {"no such title",
       true,
       "Move to Nowhere",
       {R"(no item titled "Move to Nowhere")", R"("Sort with Rules")", R"("Move to Archive")",
        R"("Move to Ünïcödé 📁")"}},
      {"titles match exactly", true, "sort with rules", {R"(no item titled "sort with rules")"}},
      {"an empty title is no separator", true, "", {R"(no item titled "")"}},
      {"the hint is disabled",
       false,
       "Open Quelm to Use This Menu",
       {R"("Open Quelm to Use This Menu" is disabled)",
        R"("Open Quelm to Use This Menu" (disabled))"}},
      {"no actions while the host application is gone",
       false,
       "Sort with Rules",
       {R"(no item titled "Sort with Rules")", R"("Open Quelm to Use This Menu" (disabled))"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.running) {
      hostRunning(kTwoDestinations);
    } else {
      hostGone();
    }
    ToolRun run = finder({"choose", c.title, "a.txt"});
    EXPECT_EQ(run.status, kFailure);
    EXPECT_EQ(run.out, "");
    for (const std::string& part : c.inMessage) {
      EXPECT_NE(run.err.find(part), std::string::npos) << "no " << part << " in:\n" << run.err;
    }
  }
  EXPECT_FALSE(fs::exists(container_ / "Handoff")) << "nothing was handed off";
}

TEST_F(QuelmFinderToolTest, ChooseSendsTheItemsActionWithTheSelection) {
  hostRunning(kTwoDestinations);
  const std::string relative =
      platform::URL::fileURL((work_ / "a b.txt").string(), platform::DirectoryHint::inferFromPath)
          .absoluteString();
  ToolRun run = runFinder(
      {"--extension", bundle_.path(), "choose", "Move to Ünïcödé 📁", "a b.txt", "/tmp/ü/"}, xdg_,
      work_);
  EXPECT_EQ(run.status, kSuccess) << run.err;
  // The id printed is the request file's name.
  const std::string file = handedOffFile();
  ASSERT_TRUE(file.ends_with(".json")) << file;
  const std::string id = file.substr(0, file.size() - 5);
  EXPECT_EQ(run.out,
            "chose \"Move to Ünïcödé 📁\": sent moveTo: with sender tag 1 and 2 selected "
            "items, handed off as request " +
                id + "\n  " + relative + "\n  file:///tmp/%C3%BC/\n");
  // The extension's standard error comes through: the request written, and, as no bus
  // answers here, the one line that says so and that the request was written all the same.
  // Neither names a selected file.
  const std::vector<std::string> lines = linesOf(run.err);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_EQ(lines[0], "QuelmFinderSync: hand-off request " + file + " written");
  EXPECT_TRUE(lines[1].starts_with(
      "QuelmFinderSync: notification com.mirnovask.quelm.handoff not posted: "))
      << lines[1];
  EXPECT_TRUE(
      lines[1].ends_with("; the request was written all the same, and the host takes it "
                         "up when it next looks in Handoff"))
      << lines[1];
  EXPECT_EQ(run.err.find("a b.txt"), std::string::npos) << run.err;
}

// Each FILE reaches the extension as the Finder names the item: absolute, without "." and
// "..", and with a "/" at the end exactly for a directory.
TEST_F(QuelmFinderToolTest, EachFileIsNamedAsTheFinderNamesIt) {
  hostRunning("[]");
  fs::create_directories(work_ / "d");
  writeFile(work_ / "f", "");
  const std::string work = work_.string();
  struct {
    std::string file;
    std::string path;
  } const cases[] = {
      {"f", work + "/f"},
      {"./f", work + "/f"},
      {"f/", work + "/f"},  // a file stays a file
      {"d", work + "/d/"},  // a directory is marked as one
      {"d/./", work + "/d/"},
      {"d/../f", work + "/f"},
      {"../work/./d", work + "/d/"},
      {".", work + "/"},
      {"/" + work + "//d//../f", work + "/f"},
      {"missing", work + "/missing"},  // what is not there keeps the "/" given, or none
      {"missing/", work + "/missing/"},
      {"/..", "/"},
  };
  std::vector<std::string> arguments = {"choose", "Sort with Rules"};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    arguments.push_back(c.file);
    expected.push_back(c.path);
  }
  const ToolRun run = finder(arguments);
  EXPECT_EQ(run.status, kSuccess) << run.err;
  EXPECT_EQ(handedOffPaths(), expected);
}

// A relative FILE names nothing once the working directory is gone: nothing is sent, where
// the tool once sent the name under "/". An absolute one is still fine.
TEST_F(QuelmFinderToolTest, FromARemovedWorkingDirectoryARelativeFileIsRefused) {
  hostRunning("[]");
  struct {
    std::string file;
    ExitStatus status;
    std::string err;
  } const cases[] = {
      {"notes.txt", kFailure,
       "quelm-finder: a relative FILE needs the working directory, which cannot be found (No "
       "such file or directory); give it as an absolute path\n"},
      {"/tmp/notes.txt", kSuccess, "QuelmFinderSync: hand-off request ID.json written\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path gone = dir_.path() / "gone";
    fs::create_directories(gone);
    ExtensionProcess::Options options;
    options.arguments = {"-c",
                         R"(cd "$1" && rmdir "$1" && shift && exec "$@")",
                         "sh",
                         gone.string(),
                         kFinder,
                         "--extension",
                         bundle_.path(),
                         "choose",
                         "Sort with Rules",
                         c.file};
    options.environment = {{"XDG_DATA_HOME", xdg_.string()},
                           {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
    options.captureStandardError = true;
    ExtensionProcess shell("/bin/sh", options);
    EXPECT_EQ(shell.wait(), c.status);
    std::string err = shell.standardError();
    if (const std::string file = handedOffFile(); !file.empty()) {
      err.replace(err.find(file), file.size() - 5, "ID");
    }
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(handedOffPaths(),
              c.status == kSuccess ? std::vector<std::string>{c.file} : std::vector<std::string>{});
    fs::remove_all(container_ / "Handoff");
  }
}

// The answer to an action is null whatever happened; what the extension logged says whether
// a request was handed off, and quelm-finder passes it on and fails when none was.
TEST_F(QuelmFinderToolTest, AHandOffThatWasNotMadeIsAFailureWithItsReason) {
  const std::string notHandedOff =
      R"(quelm-finder: chose "TITLE", but nothing was handed off; the extension's log says why)"
      "\n";
  const auto said = [&notHandedOff](std::string title) {
    std::string text = notHandedOff;
    text.replace(text.find("TITLE"), 5, title);
    return text;
  };
  struct {
    const char* name;
    EntryLayout handoff;
    std::optional<std::string> listAfterTheMenu;
    std::string title;
    std::string err;
  } const cases[] = {
      {"the request cannot be written", Entry::plainFile, std::nullopt, "Sort with Rules",
       "QuelmFinderSync: hand-off request ID.json not written: making the directory: File "
       "exists\n" +
           said("Sort with Rules")},
      {"the destination went while the menu was open", Entry::absent, "[]", "Move to Archive",
       "QuelmFinderSync: hand-off request not written: no destination of the list gives the "
       "item's title (the list holds 0)\n" +
           said("Move to Archive")},
      {"the destination was renamed while the menu was open", Entry::absent,
       R"([{"id":"1","name":"Attic"},{"id":"2","name":"Ünïcödé 📁"}])", "Move to Archive",
       "QuelmFinderSync: hand-off request not written: no destination of the list gives the "
       "item's title (the list holds 2)\n" +
           said("Move to Archive")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostRunning(kTwoDestinations);
    fs::remove_all(container_ / "Handoff");
    layOutEntry(container_ / "Handoff", c.handoff);
    const fs::path extension =
        c.listAfterTheMenu ? extensionChangingTheListTo(*c.listAfterTheMenu) : bundle_.path();
    ToolRun run = runFinder({"--extension", extension, "choose", c.title, "a.txt"}, xdg_, work_,
                            std::nullopt, bus_.address());
    EXPECT_EQ(run.status, kFailure);
    EXPECT_EQ(run.out, "");
    // The request's random id, which names no file, is left out of the comparison.
    const std::size_t id = run.err.find("hand-off request ") + 17;
    if (run.err.compare(id, 5, ".json") != 0 && run.err.compare(id, 4, "not ") != 0) {
      run.err.replace(id, 36, "ID");
    }
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(handedOffPaths(), std::vector<std::string>{});
  }
}

// When the menu holds only the hint, the extension says why, and quelm-finder passes it on;
// the menu itself is the extension's.
TEST_F(QuelmFinderToolTest, TheHintsReasonIsSaid) {
  TestBundle ungranted(dir_.path() / "ungranted", testInfoPlist(),
                       entitlementsPlist({"TESTTEAM01.com.mirnovask.other"}));
  const std::string heartbeat = container_.string() + "/heartbeat";
  const std::string notRunning = "QuelmFinderSync: the host application counts as not running: ";
  struct {
    const char* name;
    EntryLayout heartbeat;
    const TestBundle& bundle;
    std::string said;
  } const cases[] = {
      {"the group is not granted", Entry::freshTime, ungranted,
       "QuelmFinderSync: no shared container for the group \"TESTTEAM01.com.mirnovask.quelm\": "
       "the extension's signature does not grant it\n" +
           notRunning + "there is no shared container\n"},
      {"a stale heartbeat", Entry::staleTime, bundle_,
       notRunning + "the heartbeat " + heartbeat +
           " is 3600 seconds old; it counts while it is younger than 15 seconds\n"},
      {"no heartbeat", Entry::absent, bundle_, notRunning + "there is no " + heartbeat + "\n"},
      {"a heartbeat that holds no time",
       {Entry::text, "12:00\n"},
       bundle_,
       notRunning + "the heartbeat " + heartbeat + " holds no time: \"12:00\"\n"},
      {"a heartbeat that is a directory", Entry::directory, bundle_,
       notRunning + heartbeat + " is not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(container_ / "heartbeat");
    layOutEntry(container_ / "heartbeat", c.heartbeat);
    const ToolRun run = runFinder({"--extension", c.bundle.path(), "menu", "a"}, xdg_, work_,
                                  std::nullopt, bus_.address());
    EXPECT_EQ(run.status, kSuccess) << run.err;
    EXPECT_EQ(run.out, "Quelm\n  Open Quelm to Use This Menu     (disabled)\n");
    EXPECT_EQ(run.err, c.said);
  }
}

// A destination list that the extension cannot read shows as no destinations, as the
// extension is made; the extension names the file and the reader's reason.
TEST_F(QuelmFinderToolTest, AListThatCannotBeReadIsNamedWithItsReason) {
  const std::string list = container_.string() + "/destinations.json";
  struct {
    const char* name;
    EntryLayout destinations;
    std::string reason;  // empty: nothing is said
  } const cases[] = {
      {"an empty array", {Entry::text, "[]"}, ""},
      {"no file", Entry::absent, "there is no " + list},
      {"a directory", Entry::directory, list + " is not a regular file"},
      {"a trailing comma",
       {Entry::text, "[\n  {\"id\":\"1\",\"name\":\"Archive\"},\n]\n"},
       list + " holds no list of destinations: it is no JSON: The JSON document has an improper "
              "structure: missing or superfluous commas, braces, missing keys, etc."},
      {"a bad element",
       {Entry::text, R"([{"id":"1","name":"A"},{"id":2,"name":"B"}])"},
       list + " holds no list of destinations: element 1: \"id\" is missing or not a string"},
      {"a byte-order mark",
       {Entry::text, "\xEF\xBB\xBF[]"},
       list + " holds no list of destinations: it starts with a byte-order mark"},
      {"a list too large to read", Entry::hugeSparse,
       list + " is larger than 64 MiB, more than a whole-file read takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(container_ / "heartbeat", heartbeatAged(0));
    fs::remove_all(container_ / "destinations.json");
    layOutEntry(container_ / "destinations.json", c.destinations);
    const ToolRun run = finder({"menu", "a"});
    EXPECT_EQ(run.status, kSuccess) << run.err;
    EXPECT_EQ(run.out,
              "Quelm\n"
              "  Sort with Rules                 [sortWithRules: tag 0]\n"
              "  ────────────────\n");
    EXPECT_EQ(run.err, c.reason.empty() ? ""
                                        : "QuelmFinderSync: the list of destinations counts as "
                                          "empty: " +
                                              c.reason + "\n");
  }
}

// What quelm-finder sends, as a stand-in extension records it: the chosen item's tag and
// title, as the Finder passes the item. Whether the choice handed anything off is what the
// extension's log says, or fails to say.
TEST_F(QuelmFinderToolTest, ChooseSendsTheChosenItemsTagAndTitle) {
  const fs::path standIn = dir_.path() / "stand-in";
  const std::string item =
      R"({"title":"Move to Ünï \"A\"","action":"moveTo:","keyEquivalent":"","tag":7,)"
      R"("enabled":true,"separatorItem":false,"submenu":null})";
  const std::string menu =
      R"({"title":"","autoenablesItems":true,"items":[{"title":"Quelm","action":null,)"
      R"("keyEquivalent":"","tag":0,"enabled":true,"separatorItem":false,"submenu":)"
      R"({"title":"Quelm","autoenablesItems":true,"items":[)" +
      item + "]}}]}";
  // Records each line it reads in "<itself>.received", answers the menu above and a null
  // result, and says SAID of the action on standard error.
  std::string script = R"(#!/bin/sh
while IFS= read -r line; do
  printf '%s\n' "$line" >>"$0.received"
  case "$line" in
    *menuForMenuKind*) printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":MENU}' ;;
    *) printf 'SAID' >&2; printf '%s\n' '{"jsonrpc":"2.0","id":2,"result":null}' ;;
  esac
done
)";
  script.replace(script.find("MENU"), 4, menu);
  constexpr std::string_view kID = "0C2A4B6D-8E0F-4A1B-9C3D-5E7F9A1B3C5D";
  const std::string chose = R"(quelm-finder: chose "Move to Ünï \"A\"", but )";
  struct {
    const char* name;
    std::string said;
    ExitStatus status;
    std::string out;  // its start
    std::string err;
  } const cases[] = {
      {"a request written", "stand-in: hand-off request " + std::string(kID) + ".json written\\n",
       kSuccess,
       R"(chose "Move to Ünï \"A\"": sent moveTo: with sender tag 7 and 1 selected item, )"
       "handed off as request " +
           std::string(kID) + "\n",
       "stand-in: hand-off request " + std::string(kID) + ".json written\n"},
      {"no request written", "stand-in: hand-off request not written: no destination\\n", kFailure,
       "",
       "stand-in: hand-off request not written: no destination\n" + chose +
           "nothing was handed off; the extension's log says why\n"},
      {"nothing said", "", kFailure, "",
       chose + "the extension did not say whether it wrote a request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string said = script;
    said.replace(said.find("SAID"), 4, c.said);
    writeFile(standIn, said);
    fs::permissions(standIn, fs::perms::owner_all);
    fs::remove(dir_.path() / "stand-in.received");

    ToolRun run = runFinder({"--extension", standIn.string(), "choose", "Move to Ünï \"A\"", "/x"},
                            xdg_, work_);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    EXPECT_EQ(run.err, c.err);
    const std::string sent = readFile(dir_.path() / "stand-in.received");
    EXPECT_NE(sent.find(R"("sender":{"tag":7,"title":"Move to Ünï \"A\""})"), std::string::npos)
        << sent;
  }
}

TEST_F(QuelmFinderToolTest, TheExtensionIsTheBundleOrItsExecutable) {
  hostRunning(R"([{"id":"1","name":"Archive"}])");
  const std::string expected =
      "Quelm\n"
      "  Sort with Rules                 [sortWithRules: tag 0]\n"
      "  ────────────────\n"
      "  Move to Archive                 [moveTo: tag 0]\n";

  // A bundle whose executable has another name, found through its Info.plist.
  std::string renamedInfo = testInfoPlist();
  const std::string usual = "<string>QuelmFinderSync</string>";
  renamedInfo.replace(renamedInfo.find(usual), usual.size(), "<string>Renamed</string>");
  TestBundle renamed(dir_.path() / "other", renamedInfo, testEntitlementsPlist());
  fs::rename(renamed.executable(), renamed.path() / "Contents" / "MacOS" / "Renamed");

  struct {
    const char* name;
    std::vector<std::string> arguments;
  } const cases[] = {
      {"the bundle", {"--extension", bundle_.path().string(), "menu", "a"}},
      {"the bundle, option with =", {"--extension=" + bundle_.path().string(), "menu", "a"}},
      {"the executable", {"--extension", bundle_.executable().string(), "menu", "a"}},
      {"a bundle naming another executable", {"--extension", renamed.path().string(), "menu", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run = runFinder(c.arguments, xdg_, work_);
    EXPECT_EQ(run.status, kSuccess) << run.err;
    EXPECT_EQ(run.out, expected);
  }
}

TEST_F(QuelmFinderToolTest, WithoutAnOptionTheBundleBesideTheToolRuns) {
  // The group that the built bundle names, so that its container can be prepared.
  auto info = platform::dataWithContentsOfURL(
      platform::URL::fileURL(std::string(QUELM_BUNDLE_DIR) + "/Contents/Info.plist",
                             platform::DirectoryHint::notDirectory));
  ASSERT_TRUE(info);
  auto plist = platform::parsePropertyList(*info);
  ASSERT_TRUE(plist);
  const platform::PropertyListValue* group = plist->member("QuelmAppGroup");
  ASSERT_TRUE(group && group->text());
  const fs::path container = groupContainer(xdg_, *group->text());
  writeFile(container / "heartbeat", heartbeatAged(0));
  writeFile(container / "destinations.json", R"([{"id":"1","name":"Built"}])");

  ToolRun run = runFinder({"menu", "a"}, xdg_, work_);
  EXPECT_EQ(run.status, kSuccess) << run.err;
  EXPECT_EQ(run.out,
            "Quelm\n"
            "  Sort with Rules                 [sortWithRules: tag 0]\n"
            "  ────────────────\n"
            "  Move to Built                   [moveTo: tag 0]\n");
}

TEST_F(QuelmFinderToolTest, AnExtensionThatCannotServeIsAFailure) {
  TempDir other;
  TestBundle broken(other.path(), infoPlist("NoSuchExtension", plistString(kTestAppGroup)),
                    testEntitlementsPlist());
  // The real executable in a directory laid out like a bundle that is not named *.appex.
  const fs::path outside = other.path() / "Plain" / "Contents" / "MacOS" / "QuelmFinderSync";
  fs::create_directories(outside.parent_path());
  fs::copy_file(bundle_.executable(), outside);
  struct {
    const char* name;
    std::string extension;
    std::string inMessage;
  } const cases[] = {
      {"no such file", (other.path() / "missing").string(), "cannot start"},
      {"an unknown principal class", broken.path().string(), "without answering"},
      {"an executable outside a bundle", outside.string(),
       "does not stand in <name>.appex/Contents/MacOS/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run = runFinder({"--extension", c.extension, "menu", "a"}, xdg_, work_);
    EXPECT_EQ(run.status, kFailure);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.inMessage), std::string::npos) << run.err;
  }
}

TEST_F(QuelmFinderToolTest, AfterTwoDashesAFileMayStartWithADash) {
  hostRunning(R"([{"id":"1","name":"Archive"}])");
  ToolRun run = finder({"choose", "Sort with Rules", "--", "-x", "--y"});
  EXPECT_EQ(run.status, kSuccess) << run.err;
  EXPECT_NE(run.out.find("2 selected items"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("/-x\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("/--y\n"), std::string::npos) << run.out;
}

TEST_F(QuelmFinderToolTest, APathThatIsNotUTF8IsRefusedBeforeAnythingIsSent) {
  hostRunning(R"([{"id":"1","name":"Archive"}])");
  const std::vector<std::string> cases[] = {
      {"menu", "a.txt", "b\xff.txt"},
      {"choose", "Sort with Rules", "a.txt", "b\xff.txt"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.front());
    ToolRun run = finder(arguments);
    EXPECT_EQ(run.status, kFailure);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "quelm-finder: the path \"" + work_.string() +
                           "/b\\ufffd.txt\" is not UTF-8; nothing was sent\n");
  }
  EXPECT_FALSE(fs::exists(container_ / "Handoff")) << "nothing was handed off";
}

// Output that cannot be written is a failure, said on standard error: the menu, a choice,
// and the help alike.
TEST_F(QuelmFinderToolTest, OutputThatCannotBeWrittenIsAFailure) {
  hostRunning(kTwoDestinations);
  const std::vector<std::string> cases[] = {
      {"--extension", bundle_.path().string(), "menu", "a.txt"},
      {"--extension", bundle_.path().string(), "choose", "Sort with Rules", "a.txt"},
      {"--help"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.back());
    ExtensionProcess::Options options;
    options.arguments = {"-c", "exec \"$0\" \"$@\" >/dev/full", kFinder.string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = {{"XDG_DATA_HOME", xdg_.string()},
                           {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
    options.workingDirectory = work_;
    options.captureStandardError = true;
    ExtensionProcess shell("/bin/sh", options);
    EXPECT_EQ(shell.wait(), kFailure);
    EXPECT_TRUE(shell.standardError().ends_with(
        "quelm-finder: cannot write to standard output: " + std::string(strerror(ENOSPC)) + "\n"))
        << shell.standardError();
  }
}

TEST_F(QuelmFinderToolTest, AnExtensionThatDoesNotAnswerIsGivenUp) {
  const std::string menu =
      R"({"jsonrpc":"2.0","id":1,"result":{"title":"","autoenablesItems":true,"items":[)"
      R"({"title":"Quelm","action":null,"keyEquivalent":"","tag":0,"enabled":true,)"
      R"("separatorItem":false,"submenu":{"title":"Quelm","autoenablesItems":true,"items":[)"
      R"({"title":"Go","action":"go:","keyEquivalent":"","tag":0,"enabled":true,)"
      R"("separatorItem":false,"submenu":null}]}}]}})";
  struct {
    const char* name;
    std::string script;
    std::vector<std::string> arguments;
    std::string inMessage;
  } const cases[] = {
      {"silent from the start",
       "#!/bin/sh\nexec sleep 600\n",
       {"menu", "/x"},
       "the extension did not answer menuForMenuKind"},
      {"killed while it answers",
       "#!/bin/sh\nread -r line\nprintf '{\"jsonrpc\":\"2.0\",\"id\":1,\"res\\n'\nkill -SEGV $$\n",
       {"menu", "/x"},
       "the extension was killed by signal 11 (Segmentation fault) while answering "
       "menuForMenuKind"},
      {"silent after the menu",
       "#!/bin/sh\nread -r line\nprintf '%s\\n' '" + menu + "'\nexec sleep 600\n",
       {"choose", "Go", "/x"},
       "the extension did not answer sendAction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path standIn = dir_.path() / "silent";
    writeFile(standIn, c.script);
    fs::permissions(standIn, fs::perms::owner_all);
    std::vector<std::string> arguments = {"--extension", standIn.string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ToolRun run = runFinder(arguments, xdg_, work_);
    EXPECT_EQ(run.status, kFailure);
    EXPECT_TRUE(run.err.starts_with("quelm-finder: " + c.inMessage)) << run.err;
  }
}

// A data directory that the environment does not give is said, each variable as it
// stands: unset, empty or relative.
TEST_F(QuelmFinderToolTest, ADataHomeThatIsIgnoredOrMissingIsSaid) {
  hostRunning("[]");
  const std::string home = (xdg_ / "home").string();
  struct {
    const char* name;
    std::optional<std::string> dataHome;  // absent: unset
    std::optional<std::string> home;
    std::string errStart;
  } const cases[] = {
      {"a relative XDG_DATA_HOME", "relative", home,
       "quelm-finder: XDG_DATA_HOME \"relative\" is not an absolute path, so it is ignored; "
       "using " +
           home + "/.local/share instead\n"},
      {"neither set", std::nullopt, std::nullopt,
       "QuelmFinderSync: no shared container for the group \"" + std::string(kTestAppGroup) +
           "\": XDG_DATA_HOME is not set, and HOME is not set: there is no data directory\n"},
      {"an empty XDG_DATA_HOME and no HOME", "", std::nullopt,
       "quelm-finder: XDG_DATA_HOME is empty, and HOME is not set: there is no data directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionProcess::Options options;
    options.arguments = {"--extension", bundle_.path(), "menu", "a"};
    options.environment = {{"XDG_DATA_HOME", c.dataHome},
                           {"HOME", c.home},
                           {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
    options.workingDirectory = work_;
    options.captureStandardError = true;
    ExtensionProcess finder(kFinder, options);
    EXPECT_EQ(finder.wait(), kSuccess);
    EXPECT_TRUE(finder.standardError().starts_with(c.errStart)) << finder.standardError();
  }
}

}  // namespace
}  // namespace quelm::testing
