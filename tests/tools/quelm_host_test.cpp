// quelm-host as a person runs it: the built tool, against the real extension process and a
// shared container in a temporary directory, with a private dbus-daemon where a bus is
// needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "container/handoff_request.hpp"
#include "container/shared_destination.hpp"
#include "platform/property_list.hpp"
#include "platform/uuid.hpp"
#include "support/dbus_session.hpp"
#include "support/extension_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bundle.hpp"

namespace quelm::testing {
namespace {

namespace fs = std::filesystem;
using container::HandoffRequest;
using container::SharedDestination;
using tools::ExitStatus;
using tools::ExtensionProcess;

const fs::path kHost = fs::path(QUELM_BINARY_DIR) / "quelm-host";
constexpr ExitStatus kSuccess{true, 0, 0};
constexpr ExitStatus kUsageError{true, 2, 0};

// ---- Surroundings ----

// A bundle around the real extension, a data directory for it and the host, and the
// container of the test group inside it.
class HostTest : public ::testing::Test {
 protected:
  HostTest()
      : bundle_(dir_.path(), testInfoPlist(), testEntitlementsPlist()),
        xdg_(dir_.path() / "data"),
        container_(groupContainer(xdg_, kTestAppGroup)) {}

  const fs::path& container() const { return container_; }
  fs::path extensionExecutable() const { return bundle_.executable(); }
  fs::path handoff() const { return container_ / "Handoff"; }
  fs::path rejected() const { return handoff() / "Rejected"; }

  // The environment of the extension and the host: the data under xdg_, and the bus at
  // `busAddress` (absent: a socket that does not exist).
  ExtensionProcess::Options options(std::vector<std::string> arguments = {},
                                    std::optional<std::string> busAddress = std::nullopt) const {
    ExtensionProcess::Options made;
    made.arguments = std::move(arguments);
    made.environment = {
        {"XDG_DATA_HOME", xdg_.string()},
        {"HOME", (dir_.path() / "home").string()},
        {"DBUS_SESSION_BUS_ADDRESS",
         busAddress ? *busAddress : "unix:path=" + (dir_.path() / "no-bus").string()},
    };
    made.captureStandardError = true;
    return made;
  }

  struct ToolRun {
    ExitStatus status;
    std::string out;
    std::string err;
  };

  // Runs quelm-host to its end with `arguments`.
  ToolRun runHost(std::vector<std::string> arguments) const {
    ExtensionProcess host(kHost, options(std::move(arguments)));
    ToolRun run;
    run.status = host.wait();
    run.out = host.remainingOutput();
    run.err = host.standardError();
    return run;
  }

  // `quelm-host --once --group <test group>` plus `extra`.
  ToolRun runHostOnce(std::vector<std::string> extra = {}) const {
    std::vector<std::string> arguments = {"--once", "--group", std::string(kTestAppGroup)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runHost(arguments);
  }

  // Sends one action to a new extension process, as the Finder does when an item is chosen.
  void sendAction(std::string_view action, std::int64_t tag, std::string_view urlsJSON,
                  std::optional<std::string> busAddress = std::nullopt) const {
    ExtensionProcess extension(bundle_.executable(), options({}, std::move(busAddress)));
    const std::string params = R"({"action":)" + tools::jsonString(action) +
                               R"(,"sender":{"tag":)" + std::to_string(tag) +
                               R"(},"selectedItemURLs":)" + std::string(urlsJSON) + "}";
    const std::optional<std::string> line = extension.call("sendAction", params, 1);
    ASSERT_TRUE(line) << "no response to sendAction " << params;
    const tools::RpcResponse response = tools::parseResponse(*line);
    EXPECT_FALSE(response.error) << response.error->message;
    EXPECT_EQ(response.result, "null");
    EXPECT_EQ(extension.wait(), kSuccess) << extension.standardError();
  }

  // Names of the request files ("*.json") waiting in Handoff/.
  std::set<std::string> waitingRequests() const {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(handoff(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".json")) names.insert(name);
    }
    return names;
  }

  // Everything in Rejected/, by name, with its content.
  std::vector<std::pair<std::string, std::string>> rejectedFiles() const {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(rejected(), error)) {
      const std::string name = entry.path().filename().string();
      files.emplace_back(name, entry.is_regular_file() && !entry.is_symlink()
                                   ? readFile(entry.path())
                                   : std::string("(not a file)"));
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  std::vector<SharedDestination> destinations() const {
    const std::string bytes = readFile(container_ / "destinations.json");
    auto list = container::decodeDestinations(bytes);
    EXPECT_TRUE(list) << bytes;
    return list.value_or(std::vector<SharedDestination>{});
  }

 private:
  TempDir dir_;
  TestBundle bundle_;
  fs::path xdg_;
  fs::path container_;
};

// Waits until `condition` holds, checking often, for at most the generous deadline.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerousDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Signals `process` with `signal` and waits, within the generous deadline, for it to end;
// answers how it ended. A process that does not end fails the test (and is killed by the
// object).
std::optional<ExitStatus> stop(ExtensionProcess& process, int signal) {
  EXPECT_EQ(kill(process.pid(), signal), 0);
  const bool ended = eventually([&] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid == process.pid();
  });
  if (!ended) {
    ADD_FAILURE() << "quelm-host did not end on signal " << signal;
    return std::nullopt;
  }
  return process.wait();
}

std::string requestJSON(std::string_view id, double date, std::string_view paths = R"(["/p"])") {
  return R"({"id":")" + std::string(id) + R"(","paths":)" + std::string(paths) + R"(,"date":)" +
         std::to_string(date) + "}";
}

std::size_t countOf(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// ---- The round trip ----

struct RoundTripCase {
  const char* name;
  std::vector<std::string> destinations;  // given to the first quelm-host run
  std::string action;
  std::int64_t tag;
  std::string urls;
  // destinations.json as the host finds it when it reads the request; absent: unchanged.
  std::optional<std::string> destinationsWhenRead;
  std::string line;  // what the host prints
};

TEST_F(HostTest, WhatTheExtensionWritesTheHostPrintsAndRemoves) {
  const RoundTripCase cases[] = {
      {"sort, a blank and a non-ASCII letter",
       {},
       "sortWithRules:",
       0,
       R"(["file:///tmp/a%20b.txt","file:///tmp/Z%C3%BCrich.pdf"])",
       std::nullopt,
       "sort with rules: /tmp/a b.txt, /tmp/Zürich.pdf"},
      {"move to the first destination",
       {"Archive", "Photos 2026"},
       "moveTo:",
       0,
       R"(["file:///tmp/a%20b.txt","file:///tmp/Z%C3%BCrich.pdf"])",
       std::nullopt,
       R"(move to "Archive": /tmp/a b.txt, /tmp/Zürich.pdf)"},
      {"move to the second destination",
       {"Archive", "Photos 2026"},
       "moveTo:",
       1,
       R"(["file:///home/u/x","file:///home/u/x"])",
       std::nullopt,
       R"(move to "Photos 2026": /home/u/x, /home/u/x)"},
      {"the destination is gone when the host reads",
       {"Archive"},
       "moveTo:",
       0,
       R"(["file:///tmp/x"])",
       R"([{"id":"other","name":"Other"}])",
       R"(move to unknown destination id "23B43B95-0D5F-50FE-8B8A-DD28FE2F41E1": /tmp/x)"},
      {"a name that needs quoting",
       {"Say \"hi\"\\"},
       "moveTo:",
       0,
       R"(["file:///tmp/x"])",
       std::nullopt,
       R"(move to "Say \"hi\"\\": /tmp/x)"},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(container());
    std::vector<std::string> arguments;
    for (const std::string& name : c.destinations) {
      arguments.push_back("--destination");
      arguments.push_back(name);
    }
    const ToolRun prepared = runHostOnce(arguments);
    ASSERT_EQ(prepared.status, kSuccess) << prepared.err;
    EXPECT_EQ(prepared.out, "");

    sendAction(c.action, c.tag, c.urls);
    const std::set<std::string> written = waitingRequests();
    ASSERT_EQ(written.size(), 1u) << "the extension wrote no request";
    if (c.destinationsWhenRead)
      writeFile(container() / "destinations.json", *c.destinationsWhenRead);

    const ToolRun taken = runHostOnce();
    EXPECT_EQ(taken.status, kSuccess);
    EXPECT_EQ(taken.out, c.line + "\n");
    EXPECT_EQ(taken.err, "");
    EXPECT_EQ(waitingRequests(), std::set<std::string>{}) << "the request file stays";
    EXPECT_FALSE(fs::exists(rejected()));
  }
}

TEST_F(HostTest, TheHostKeepsTheMenuAliveWithItsDestinations) {
  const ToolRun run = runHostOnce({"--destination", "Archive", "--destination", "Zürich"});
  ASSERT_EQ(run.status, kSuccess) << run.err;

  ExtensionProcess extension(extensionExecutable(), options());
  const std::optional<std::string> line =
      extension.call("menuForMenuKind", R"({"menuKind":0,"selectedItemURLs":["file:///x"]})", 1);
  ASSERT_TRUE(line);
  for (const char* title : {"\"Sort with Rules\"", "\"Move to Archive\"", "\"Move to Zürich\""}) {
    EXPECT_NE(line->find(title), std::string::npos) << title << " is not in " << *line;
  }
  EXPECT_EQ(line->find("Open Quelm"), std::string::npos) << *line;
  EXPECT_EQ(extension.wait(), kSuccess);
}

TEST_F(HostTest, RequestsAreShownOldestFirstAndByNameWithinOneDate) {
  fs::create_directories(handoff());
  // Names in the opposite order of the dates, and two requests of one date.
  writeFile(handoff() / "F0000000-0000-4000-8000-000000000000.json",
            requestJSON("F0000000-0000-4000-8000-000000000000", 100.5, R"(["/first"])"));
  writeFile(handoff() / "E0000000-0000-4000-8000-000000000000.json",
            requestJSON("E0000000-0000-4000-8000-000000000000", 200, R"(["/second"])"));
  writeFile(handoff() / "D0000000-0000-4000-8000-000000000000.json",
            requestJSON("d0000000-0000-4000-8000-000000000000", 300, R"(["/fourth"])"));
  writeFile(handoff() / "C0000000-0000-4000-8000-000000000000.json",
            requestJSON("C0000000-0000-4000-8000-000000000000", 300, R"(["/third"])"));

  const ToolRun run = runHostOnce();
  EXPECT_EQ(run.status, kSuccess) << run.err;
  EXPECT_EQ(run.out,
            "sort with rules: /first\n"
            "sort with rules: /second\n"
            "sort with rules: /third\n"
            "sort with rules: /fourth\n");
  EXPECT_EQ(waitingRequests(), std::set<std::string>{});
}

// ---- What is no request ----

TEST_F(HostTest, FilesThatAreNoRequestAreReportedAndMovedAside) {
  fs::create_directories(handoff());
  struct {
    const char* name;
    std::string content;
  } const bad[] = {
      {"not-json.json", "{not json"},
      {"empty.json", ""},
      {"no-id.json", R"({"paths":["/p"],"date":1})"},
      {"id-not-a-uuid.json", R"({"id":"x","paths":["/p"],"date":1})"},
      {"paths-not-strings.json",
       R"({"id":"F0000000-0000-4000-8000-000000000000","paths":[1],"date":1})"},
      {"no-date.json", R"({"id":"F0000000-0000-4000-8000-000000000000","paths":["/p"]})"},
      {"destination-a-number.json",
       R"({"id":"F0000000-0000-4000-8000-000000000000","paths":[],"destinationID":5,"date":1})"},
      {"an-array.json", R"([{"id":"F0000000-0000-4000-8000-000000000000","paths":[],"date":1}])"},
      {"not-utf8.json",
       "{\"id\":\"F0000000-0000-4000-8000-000000000000\",\"paths\":[\"\xff\"],"
       "\"date\":1}"},
  };
  for (const auto& b : bad) writeFile(handoff() / b.name, b.content);
  fs::create_directory(handoff() / "a-directory.json");
  fs::create_symlink(handoff() / "good.json", handoff() / "a-link.json");
  ASSERT_EQ(mkfifo((handoff() / "a-fifo.json").c_str(), 0600), 0);
  // Left alone: hidden names, temporaries of atomic writes, and other names.
  const char* const ignored[] = {".hidden.json",
                                 ".B0000000-0000-4000-8000-000000000000.json.Ab3dE9.tmp",
                                 "notes.txt", ".json", "json"};
  for (const char* name : ignored) writeFile(handoff() / name, "{not json");
  // A real request beside them is taken up.
  const std::string good = requestJSON("B0000000-0000-4000-8000-000000000000", 1, R"(["/ok"])");
  writeFile(handoff() / "good.json", good);

  const ToolRun run = runHostOnce();
  EXPECT_EQ(run.status, kSuccess) << run.err;
  EXPECT_EQ(run.out, "sort with rules: /ok\n");

  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& b : bad) expected.emplace_back(b.name, b.content);
  expected.emplace_back("a-directory.json", "(not a file)");
  expected.emplace_back("a-link.json", "(not a file)");
  expected.emplace_back("a-fifo.json", "(not a file)");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rejectedFiles(), expected);
  EXPECT_TRUE(fs::is_symlink(rejected() / "a-link.json")) << "the link itself is moved";
  for (const auto& [name, content] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(countOf(run.err, (handoff() / name).string() + ":"), 1u) << run.err;
  }
  EXPECT_EQ(countOf(run.err, "\n"), expected.size()) << "one line per file:\n" << run.err;
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(handoff())) {
    left.insert(entry.path().filename().string());
  }
  std::set<std::string> expectedLeft(std::begin(ignored), std::end(ignored));
  expectedLeft.insert("Rejected");
  EXPECT_EQ(left, expectedLeft);
  struct stat status;
  ASSERT_EQ(stat(rejected().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // A second run finds nothing to do.
  const ToolRun again = runHostOnce();
  EXPECT_EQ(again.status, kSuccess);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "");
}

TEST_F(HostTest, ARejectedFileNeverReplacesAnEarlierOne) {
  fs::create_directories(rejected());
  writeFile(rejected() / "bad.json", "first");
  writeFile(rejected() / "bad.json.1", "second");
  writeFile(handoff() / "bad.json", "third");

  const ToolRun run = runHostOnce();
  EXPECT_EQ(run.status, kSuccess);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find((rejected() / "bad.json.2").string()), std::string::npos) << run.err;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"bad.json", "first"}, {"bad.json.1", "second"}, {"bad.json.2", "third"}};
  EXPECT_EQ(rejectedFiles(), expected);
}

// ---- Hosts side by side, and writers that died ----

TEST_F(HostTest, HostsOnOneContainerTakeUpEachRequestOnce) {
  // Enough requests that the hosts' scans overlap: without a claim, two hosts that list the
  // directory at once both read and print what they find.
  constexpr int kRequests = 2000;
  std::vector<std::string> expected;
  for (int i = 0; i < kRequests; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "A0000000-0000-4000-8000-%012d", i);
    writeFile(handoff() / (std::string(id) + ".json"),
              requestJSON(id, i, R"(["/p)" + std::to_string(i) + R"("])"));
    expected.push_back("sort with rules: /p" + std::to_string(i));
  }

  std::vector<std::unique_ptr<ExtensionProcess>> hosts;
  for (int i = 0; i < 4; ++i) {
    hosts.push_back(std::make_unique<ExtensionProcess>(
        kHost, options({"--once", "--group", std::string(kTestAppGroup)})));
  }
  std::vector<std::string> shown;
  for (const auto& host : hosts) {
    EXPECT_EQ(host->wait(), kSuccess) << host->standardError();
    EXPECT_EQ(host->standardError(), "");
    const std::string& out = host->remainingOutput();
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
      shown.push_back(out.substr(start, end - start));
    }
  }
  EXPECT_EQ(shown.size(), expected.size()) << "lines shown by the hosts, repeats included";
  EXPECT_TRUE(std::set<std::string>(shown.begin(), shown.end()) ==
              std::set<std::string>(expected.begin(), expected.end()))
      << "each request is shown";
  EXPECT_EQ(entriesOf(handoff()), std::set<std::string>{}) << "nothing is left behind";
}

TEST_F(HostTest, RequestsThatCannotBeShownStayWhereTheyWere) {
  writeFile(handoff() / "B0000000-0000-4000-8000-000000000001.json",
            requestJSON("B0000000-0000-4000-8000-000000000001", 1));
  writeFile(handoff() / "B0000000-0000-4000-8000-000000000002.json",
            requestJSON("B0000000-0000-4000-8000-000000000002", 2));
  const std::set<std::string> before = entriesOf(handoff());
  // Standard output on a device that refuses every write.
  ExtensionProcess host("/bin/sh", options({"-c", "exec \"$0\" --once --group \"$1\" >/dev/full",
                                            kHost.string(), std::string(kTestAppGroup)}));
  EXPECT_EQ(host.wait(), (ExitStatus{true, 1, 0}));
  EXPECT_NE(host.standardError().find("cannot write to standard output"), std::string::npos)
      << host.standardError();
  EXPECT_EQ(entriesOf(handoff()), before);

  const ToolRun run = runHostOnce();
  EXPECT_EQ(run.status, kSuccess) << run.err;
  EXPECT_EQ(run.out, "sort with rules: /p\nsort with rules: /p\n");
}

TEST_F(HostTest, TemporariesThatAWriterLeftAreRemovedOnceAnHourOld) {
  const auto ageBy = [](const fs::path& path, std::chrono::minutes age) {
    const timespec when[2] = {{time(nullptr) - age.count() * 60, 0},
                              {time(nullptr) - age.count() * 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  struct {
    const char* name;
    std::chrono::minutes age;
    bool removed;
  } const files[] = {
      {".C0000000-0000-4000-8000-000000000000.json.Ab3dE9.tmp", std::chrono::minutes(61), true},
      {".destinations.json.0aZ9xY.tmp", std::chrono::minutes(24 * 60), true},
      {".C0000000-0000-4000-8000-000000000001.json.Ab3dE9.tmp", std::chrono::minutes(59), false},
      {".C0000000-0000-4000-8000-000000000002.json.Ab3dE9.tmp", std::chrono::minutes(0), false},
      // Other names, however old.
      {".notes.tmp", std::chrono::minutes(120), false},
      {".x.Ab3dE.tmp", std::chrono::minutes(120), false},
      {".x.Ab-dE9.tmp", std::chrono::minutes(120), false},
      {"x.json.Ab3dE9.tmp", std::chrono::minutes(120), false},
      {".x.json.Ab3dE9.tmp.json", std::chrono::minutes(120), false},
  };
  for (const auto& file : files) {
    writeFile(handoff() / file.name, "{\"id\":");
    ageBy(handoff() / file.name, file.age);
  }
  // What only looks like a temporary: a directory and a symbolic link.
  fs::create_directory(handoff() / ".D.json.Ab3dE9.tmp");
  ageBy(handoff() / ".D.json.Ab3dE9.tmp", std::chrono::minutes(120));
  fs::create_symlink(handoff() / ".notes.tmp", handoff() / ".L.json.Ab3dE9.tmp");
  ageBy(handoff() / ".L.json.Ab3dE9.tmp", std::chrono::minutes(120));

  const ToolRun run = runHostOnce();
  EXPECT_EQ(run.status, kSuccess) << run.err;
  EXPECT_EQ(run.out, "");
  std::set<std::string> left = {".D.json.Ab3dE9.tmp", ".L.json.Ab3dE9.tmp"};
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    if (!file.removed) {
      left.insert(file.name);
      continue;
    }
    EXPECT_EQ(countOf(run.err, (handoff() / file.name).string()), 1u) << run.err;
  }
  EXPECT_EQ(entriesOf(handoff()), left);
  EXPECT_EQ(countOf(run.err, "\n"), 2u) << "one line per removed file:\n" << run.err;
}

// ---- Destinations and heartbeat ----

TEST_F(HostTest, DestinationIdsAreDerivedFromTheNamesAndStableAcrossRuns) {
  const auto idOf = [](const std::vector<SharedDestination>& list, std::size_t index) {
    return index < list.size() ? list[index].id : std::string("(missing)");
  };
  ASSERT_EQ(runHostOnce({"--destination", "Archive", "--destination", "Photos 2026",
                         "--destination", "Archive"})
                .status,
            kSuccess);
  const std::string firstBytes = readFile(container() / "destinations.json");
  const std::vector<SharedDestination> first = destinations();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].name, "Archive");
  EXPECT_EQ(first[1].name, "Photos 2026");
  EXPECT_EQ(first[2].name, "Archive");
  // RFC 4122 version 5 UUIDs of the names in the tool's namespace; the second "Archive" is
  // named "Archive", NUL, "1".
  EXPECT_EQ(idOf(first, 0), "23B43B95-0D5F-50FE-8B8A-DD28FE2F41E1");
  EXPECT_EQ(idOf(first, 1), "2CD4775A-1075-5FB4-BA82-491A2C5C1ED3");
  EXPECT_EQ(idOf(first, 2), "DB97F3DA-C9CD-54A1-901E-1C1A467473CE");

  // A second run with the same names writes the same list.
  ASSERT_EQ(runHostOnce({"--destination", "Archive", "--destination", "Photos 2026",
                         "--destination", "Archive"})
                .status,
            kSuccess);
  EXPECT_EQ(readFile(container() / "destinations.json"), firstBytes);

  // Without --destination the list stays as it is.
  ASSERT_EQ(runHostOnce().status, kSuccess);
  EXPECT_EQ(readFile(container() / "destinations.json"), firstBytes);

  // In another order, each name keeps its id.
  ASSERT_EQ(runHostOnce({"--destination", "Zürich", "--destination", "Photos 2026", "--destination",
                         "Archive"})
                .status,
            kSuccess);
  const std::vector<SharedDestination> reordered = destinations();
  ASSERT_EQ(reordered.size(), 3u);
  EXPECT_EQ(reordered[0].name, "Zürich");
  EXPECT_EQ(idOf(reordered, 0), "B8DC88C5-3C70-558F-A159-C4432C2B9FD6");
  EXPECT_EQ(idOf(reordered, 1), idOf(first, 1));
  EXPECT_EQ(idOf(reordered, 2), idOf(first, 0));

  struct stat status;
  ASSERT_EQ(stat((container() / "destinations.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(container().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(HostTest, TheHeartbeatHoldsTheTimeOfTheRun) {
  const auto now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const double before = now();
  ASSERT_EQ(runHostOnce().status, kSuccess);
  const double after = now();
  const std::string text = readFile(container() / "heartbeat");
  std::size_t used = 0;
  const double heartbeat = std::stod(text, &used);
  EXPECT_EQ(text.substr(used), "\n");
  // Written with millisecond digits.
  EXPECT_GE(heartbeat, before - 0.001);
  EXPECT_LE(heartbeat, after + 0.001);
}

TEST_F(HostTest, WithoutGroupTheHostUsesTheGroupOfTheBuiltBundle) {
  const std::string info = readFile(fs::path(QUELM_BUNDLE_DIR) / "Contents" / "Info.plist");
  const auto plist = platform::parsePropertyList(info);
  ASSERT_TRUE(plist);
  const platform::PropertyListValue* group = plist->member("QuelmAppGroup");
  ASSERT_TRUE(group != nullptr && group->text() != nullptr);

  const ToolRun run = runHost({"--once", "--destination", "A"});
  EXPECT_EQ(run.status, kSuccess) << run.err;
  const fs::path expected = groupContainer(container().parent_path().parent_path(), *group->text());
  EXPECT_TRUE(fs::exists(expected / "destinations.json")) << expected;
  EXPECT_TRUE(fs::exists(expected / "heartbeat")) << expected;
}

TEST_F(HostTest, CommandLine) {
  struct {
    const char* name;
    std::vector<std::string> arguments;
    ExitStatus status;
    std::string_view inOut;  // found in standard output
    std::string_view inErr;  // found in standard error
  } const cases[] = {
      {"help", {"--help"}, kSuccess, "usage: quelm-host", ""},
      {"-h", {"-h"}, kSuccess, "usage: quelm-host", ""},
      {"unknown option", {"--verbose"}, kUsageError, "", "unknown option --verbose"},
      {"an argument", {"file"}, kUsageError, "", "unexpected argument file"},
      {"--destination without a name", {"--destination"}, kUsageError, "", "needs a value"},
      {"--group without a group", {"--once", "--group"}, kUsageError, "", "needs a value"},
      {"a group with a slash", {"--once", "--group", "a/b"}, kUsageError, "", "a/b"},
      {"the group \"..\"", {"--once", "--group=.."}, kUsageError, "", "\"..\""},
      {"a name that is not UTF-8",
       {"--once", "--group", "g", "--destination", "\xff"},
       kUsageError,
       "",
       "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = runHost(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.out.find(c.inOut), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
  }
}

// ---- The host serving ----

TEST_F(HostTest, ALiveHostPrintsEachHandoffThatTheSignalAnnouncesAndEndsOnSIGTERM) {
  DBusSession session;
  DBusSignalListener listener(session.address());
  ExtensionProcess host(kHost,
                        options({"--group", std::string(kTestAppGroup), "--destination", "Archive"},
                                session.address()));
  // The heartbeat appears once the host takes requests.
  ASSERT_TRUE(eventually([&] { return fs::exists(container() / "heartbeat"); }));

  sendAction("sortWithRules:", 0, R"(["file:///tmp/a%20b.txt","file:///tmp/Z%C3%BCrich.pdf"])",
             session.address());
  ASSERT_TRUE(eventually([&] { return waitingRequests().empty(); }))
      << "the host did not take up the request";
  sendAction("moveTo:", 0, R"(["file:///tmp/c"])", session.address());
  EXPECT_TRUE(eventually([&] { return waitingRequests().empty(); }))
      << "the host did not take up the second request";
  EXPECT_EQ(listener.waitForSignals(2).size(), 2u);

  EXPECT_EQ(stop(host, SIGTERM), kSuccess);
  EXPECT_EQ(host.remainingOutput(),
            "sort with rules: /tmp/a b.txt, /tmp/Zürich.pdf\n"
            "move to \"Archive\": /tmp/c\n");
  EXPECT_EQ(host.standardError().find("no session bus"), std::string::npos) << host.standardError();
}

TEST_F(HostTest, ALiveHostTakesUpRequestsWaitingAtStart) {
  DBusSession session;
  sendAction("sortWithRules:", 0, R"(["file:///tmp/early"])", session.address());
  ASSERT_EQ(waitingRequests().size(), 1u);

  ExtensionProcess host(kHost, options({"--group", std::string(kTestAppGroup)}, session.address()));
  ASSERT_TRUE(eventually([&] { return fs::exists(container() / "heartbeat"); }));
  EXPECT_EQ(waitingRequests(), std::set<std::string>{}) << "taken up before the heartbeat";
  EXPECT_EQ(stop(host, SIGINT), kSuccess);
  EXPECT_EQ(host.remainingOutput(), "sort with rules: /tmp/early\n");
}

TEST_F(HostTest, WithoutABusTheHostLooksIntoHandoffOnItsOwnAndSaysSoOnce) {
  ExtensionProcess host(kHost, options({"--group", std::string(kTestAppGroup)}));
  ASSERT_TRUE(eventually([&] { return fs::exists(container() / "heartbeat"); }));

  sendAction("sortWithRules:", 0, R"(["file:///tmp/one"])");
  EXPECT_TRUE(eventually([&] { return waitingRequests().empty(); }));
  sendAction("sortWithRules:", 0, R"(["file:///tmp/two"])");
  EXPECT_TRUE(eventually([&] { return waitingRequests().empty(); }));

  EXPECT_EQ(stop(host, SIGINT), kSuccess);
  EXPECT_EQ(host.remainingOutput(), "sort with rules: /tmp/one\nsort with rules: /tmp/two\n");
  EXPECT_EQ(countOf(host.standardError(), "no session bus"), 1u) << host.standardError();
}

TEST_F(HostTest, AHostThatLosesTheBusGoesOnLookingIntoHandoff) {
  auto session = std::make_unique<DBusSession>();
  ExtensionProcess host(kHost,
                        options({"--group", std::string(kTestAppGroup)}, session->address()));
  ASSERT_TRUE(eventually([&] { return fs::exists(container() / "heartbeat"); }));
  session.reset();

  // No bus carries the signal now; the request is found all the same.
  sendAction("sortWithRules:", 0, R"(["file:///tmp/after"])");
  EXPECT_TRUE(eventually([&] { return waitingRequests().empty(); }));

  EXPECT_EQ(stop(host, SIGTERM), kSuccess);
  EXPECT_EQ(host.remainingOutput(), "sort with rules: /tmp/after\n");
  EXPECT_EQ(countOf(host.standardError(), "lost the session bus"), 1u) << host.standardError();
}

}  // namespace
}  // namespace quelm::testing
