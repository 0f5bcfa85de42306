// quelm-host as a person runs it: the built tool, against the real extension process and a
// shared container in a temporary directory, with a private dbus-daemon where a bus is
// needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "container/handoff_request.hpp"
#include "container/shared_destination.hpp"
#include "platform/linux/property_list.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "support/dbus_session.hpp"
#include "support/extension_process.hpp"
#include "support/handoff_files.hpp"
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
                                    std::optional<std::string> busAddress = std::nullopt,
                                    std::optional<std::string> dataHome = std::nullopt) const {
    ExtensionProcess::Options made;
    made.arguments = std::move(arguments);
    made.environment = {
        {"XDG_DATA_HOME", dataHome ? *dataHome : xdg_.string()},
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

  using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Runs quelm-host to its end with `arguments`, and `environment` on top of the usual.
  ToolRun runHost(std::vector<std::string> arguments,
                  std::optional<std::string> dataHome = std::nullopt,
                  const Environment& environment = {}) const {
    ExtensionProcess::Options made =
        options(std::move(arguments), std::nullopt, std::move(dataHome));
    made.environment.insert(made.environment.end(), environment.begin(), environment.end());
    ExtensionProcess host(kHost, made);
    ToolRun run;
    run.status = host.wait();
    run.out = host.remainingOutput();
    run.err = host.standardError();
    return run;
  }

  // `quelm-host --once --group <test group>` plus `extra`.
  ToolRun runHostOnce(std::vector<std::string> extra = {},
                      const Environment& environment = {}) const {
    std::vector<std::string> arguments = {"--once", "--group", std::string(kTestAppGroup)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runHost(arguments, std::nullopt, environment);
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

  // The line that --once writes on standard error before its pass.
  std::string servingLine() const {
    return "quelm-host: serving " + container().string() + "/ for one pass\n";
  }

  fs::path home() const { return dir_.path() / "home"; }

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

// The ASAN_OPTIONS for a process with a library preloaded: a sanitized build's runtime then
// no longer comes first, which it allows when told.
std::pair<std::string, std::optional<std::string>> asanWithPreload() {
  const char* options = getenv("ASAN_OPTIONS");
  return {"ASAN_OPTIONS",
          std::string(options != nullptr ? options : "") + ":verify_asan_link_order=0"};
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

// The complete lines of `text`; bytes after the last "\n" are no line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A readable line without the age that ends it (" (chosen 3 s ago)", " (dated 2 s ahead)").
// A request shown before, by a host that ended before removing it, is marked so beside its
// age; that mark stays, as " (given before)".
std::string withoutAge(const std::string& line) {
  constexpr std::string_view kGivenBefore =
      "; given before, to a host that ended: it may have "
      "been acted on)";
  const std::size_t open = line.rfind(" (");
  if (open == std::string::npos || !line.ends_with(")")) return line;
  std::string age = line.substr(open + 2);
  const bool givenBefore = age.ends_with(kGivenBefore);
  if (givenBefore) age = age.substr(0, age.size() - kGivenBefore.size()) + ")";
  const bool isAge = (age.starts_with("chosen ") && age.ends_with(" ago)")) ||
                     (age.starts_with("dated ") && age.ends_with(" ahead)"));
  if (!isAge) return line;
  return line.substr(0, open) + (givenBefore ? " (given before)" : "");
}

// `text`, readable lines, each without its age.
std::string withoutAges(const std::string& text) {
  std::string out;
  for (const std::string& line : linesOf(text)) out += withoutAge(line) + "\n";
  return out;
}

// `text` with the request id that begins each readable line ("<36 characters>: ") and the
// age that ends it left out, for requests whose ids and dates the extension chose.
std::string withoutIds(const std::string& text) {
  std::string out;
  for (const std::string& line : linesOf(withoutAges(text))) {
    out += (line.size() > 38 && line.compare(36, 2, ": ") == 0 ? line.substr(38) : line) + "\n";
  }
  return out;
}

// The id of request `i` of a made-up batch, and its file's name.
std::string batchId(int i) {
  char id[37];
  std::snprintf(id, sizeof id, "A0000000-0000-4000-8000-%012d", i);
  return id;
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
  // What the host prints, readable and with --json; "<ID>" stands for the request's id and
  // "<DATE>" for its date as the extension wrote it.
  std::string line;
  std::string json;
};

// `text` with each "<ID>" and "<DATE>" put in.
std::string filledIn(std::string text, const std::string& id, const std::string& date) {
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"<ID>", id}, {"<DATE>", date}}) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

TEST_F(HostTest, WhatTheExtensionWritesTheHostPrintsAndRemoves) {
  const RoundTripCase cases[] = {
      {"sort, a blank and a non-ASCII letter",
       {},
       "sortWithRules:",
       0,
       R"(["file:///tmp/a%20b.txt","file:///tmp/Z%C3%BCrich.pdf"])",
       std::nullopt,
       R"(<ID>: sort with rules: "/tmp/a b.txt", "/tmp/Zürich.pdf")",
       R"({"file":"<ID>.json","id":"<ID>","paths":["/tmp/a b.txt","/tmp/Zürich.pdf"],)"
       R"("date":<DATE>,"action":"sort"})"},
      {"move to the first destination",
       {"Archive", "Photos 2026"},
       "moveTo:",
       0,
       R"(["file:///tmp/a%2C%20b.txt","file:///tmp/c.txt"])",
       std::nullopt,
       R"(<ID>: move to "Archive" (destination id "23B43B95-0D5F-50FE-8B8A-DD28FE2F41E1"): )"
       R"("/tmp/a, b.txt", "/tmp/c.txt")",
       R"({"file":"<ID>.json","id":"<ID>","paths":["/tmp/a, b.txt","/tmp/c.txt"],)"
       R"("destinationID":"23B43B95-0D5F-50FE-8B8A-DD28FE2F41E1","date":<DATE>,)"
       R"("destinationName":"Archive","action":"move"})"},
      {"move to the second destination",
       {"Archive", "Photos 2026"},
       "moveTo:",
       1,
       R"(["file:///home/u/x","file:///home/u/x"])",
       std::nullopt,
       R"(<ID>: move to "Photos 2026" (destination id "2CD4775A-1075-5FB4-BA82-491A2C5C1ED3"): )"
       R"("/home/u/x", "/home/u/x")",
       R"({"file":"<ID>.json","id":"<ID>","paths":["/home/u/x","/home/u/x"],)"
       R"("destinationID":"2CD4775A-1075-5FB4-BA82-491A2C5C1ED3","date":<DATE>,)"
       R"("destinationName":"Photos 2026","action":"move"})"},
      {"the destination is gone when the host reads",
       {"Archive"},
       "moveTo:",
       0,
       R"(["file:///tmp/x"])",
       R"([{"id":"other","name":"Other"}])",
       R"(<ID>: move to an unknown destination )"
       R"((destination id "23B43B95-0D5F-50FE-8B8A-DD28FE2F41E1"): "/tmp/x")",
       R"({"file":"<ID>.json","id":"<ID>","paths":["/tmp/x"],)"
       R"("destinationID":"23B43B95-0D5F-50FE-8B8A-DD28FE2F41E1","date":<DATE>,"action":"move"})"},
      {"a name that needs quoting",
       {"Say \"hi\"\\"},
       "moveTo:",
       0,
       R"(["file:///tmp/x"])",
       std::nullopt,
       R"(<ID>: move to "Say \"hi\"\\" (destination id "FC8D1BC7-FD2C-590C-ABCD-9D0D64A2E222"): )"
       R"("/tmp/x")",
       ""},
      {"characters a terminal would not show as themselves",
       {"Arch\u202Eevi\u200B"},
       "moveTo:",
       0,
       // U+202E (right-to-left override), U+200B (zero width space), U+2028 (line
       // separator), U+0085 (a C1 control), U+007F, U+E0041 (a tag character, beyond the
       // first plane), and a plain non-ASCII letter.
       R"(["file:///tmp/a%E2%80%AEb%E2%80%8Bc%E2%80%A8d%C2%85e%7Ff%F3%A0%81%81g%C3%BC"])",
       std::nullopt,
       R"(<ID>: move to "Arch\u202eevi\u200b" (destination id "76168821-4B74-589E-B6B3-034C64551C52"): )"
       R"("/tmp/a\u202eb\u200bc\u2028d\u0085e\u007ff\udb40\udc41gü")",
       ""},
      {"a newline, a backslash and n, and a comma in paths",
       {},
       "sortWithRules:",
       0,
       R"(["file:///tmp/a%0Ab","file:///tmp/a%5Cnb","file:///tmp/a,%20b"])",
       std::nullopt,
       R"(<ID>: sort with rules: "/tmp/a\nb", "/tmp/a\\nb", "/tmp/a, b")",
       R"({"file":"<ID>.json","id":"<ID>","paths":["/tmp/a\nb","/tmp/a\\nb","/tmp/a, b"],)"
       R"("date":<DATE>,"action":"sort"})"},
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
    const std::string file = *written.begin();
    const std::string id = file.substr(0, file.size() - 5);
    const std::string bytes = readFile(handoff() / file);
    const std::size_t dateAt = bytes.find("\"date\":") + 7;
    const std::string date = bytes.substr(dateAt, bytes.find('}', dateAt) - dateAt);
    if (c.destinationsWhenRead)
      writeFile(container() / "destinations.json", *c.destinationsWhenRead);

    for (const bool json : {false, true}) {
      if (json && c.json.empty()) continue;
      writeFile(handoff() / file, bytes);
      // The same request again, as new: the journal of the run before is dropped.
      fs::remove(container() / "quelm-host.journal");
      const ToolRun taken =
          runHostOnce(json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
      EXPECT_EQ(taken.status, kSuccess);
      EXPECT_EQ(json ? taken.out : withoutAges(taken.out),
                (json ? filledIn(c.json, id, date)
                            .insert(filledIn(c.json, id, date).size() - 1, ",\"redelivered\":false")
                      : filledIn(c.line, id, date)) +
                    "\n");
      EXPECT_EQ(taken.err, servingLine());
      EXPECT_EQ(waitingRequests(), std::set<std::string>{}) << "the request file stays";
      EXPECT_FALSE(fs::exists(rejected()));
    }
  }
}

TEST_F(HostTest, TheHostKeepsTheMenuAliveWithItsDestinations) {
  ExtensionProcess host(kHost, options({"--group", std::string(kTestAppGroup), "--destination",
                                        "Archive", "--destination", "Zürich"}));
  ASSERT_TRUE(eventually([&] { return fs::exists(container() / "heartbeat"); }));

  ExtensionProcess extension(extensionExecutable(), options());
  const std::optional<std::string> line =
      extension.call("menuForMenuKind", R"({"menuKind":0,"selectedItemURLs":["file:///x"]})", 1);
  ASSERT_TRUE(line);
  for (const char* title : {"\"Sort with Rules\"", "\"Move to Archive\"", "\"Move to Zürich\""}) {
    EXPECT_NE(line->find(title), std::string::npos) << title << " is not in " << *line;
  }
  EXPECT_EQ(line->find("Open Quelm"), std::string::npos) << *line;
  EXPECT_EQ(extension.wait(), kSuccess);
  EXPECT_EQ(stop(host, SIGTERM), std::optional<ExitStatus>(kSuccess));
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
  EXPECT_EQ(withoutAges(run.out),
            "F0000000-0000-4000-8000-000000000000: sort with rules: \"/first\"\n"
            "E0000000-0000-4000-8000-000000000000: sort with rules: \"/second\"\n"
            "C0000000-0000-4000-8000-000000000000: sort with rules: \"/third\"\n"
            "D0000000-0000-4000-8000-000000000000: sort with rules: \"/fourth\"\n");
  EXPECT_EQ(waitingRequests(), std::set<std::string>{});
}

// ---- What is no request ----

TEST_F(HostTest, FilesThatAreNoRequestAreReportedAndMovedAside) {
  fs::create_directories(handoff());
  const std::vector<HandoffFile> bad = filesThatAreNoRequest();
  for (const auto& b : bad) writeFile(handoff() / b.name, b.content);
  // A request whose file's name is not UTF-8.
  const std::string badName = "\xff.json";
  const std::string badNameContent = requestJSON("B0000000-0000-4000-8000-000000000001", 1);
  writeFile(handoff() / badName, badNameContent);
  const std::string goodName = "B0000000-0000-4000-8000-000000000000.json";
  // What is named like a request but is no regular file, and names of *.json in any case.
  fs::create_directory(handoff() / "B0000000-0000-4000-8000-00000000000D.json");
  fs::create_symlink(handoff() / goodName, handoff() / "B0000000-0000-4000-8000-00000000000E.json");
  ASSERT_EQ(mkfifo((handoff() / "B0000000-0000-4000-8000-00000000000F.json").c_str(), 0600), 0);
  // A socket, bound at a path short enough for its address and then moved in.
  const int socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = "/tmp/quelm-socket-" + std::to_string(getpid());
  memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(socketFd);
  fs::rename(socketPath, handoff() / "B0000000-0000-4000-8000-00000000000A.json");
  const char* const otherCandidates[] = {".hidden.json", ".json", "X.JSON",
                                         "b0000000-0000-4000-8000-000000000009.json"};
  for (const char* name : otherCandidates) writeFile(handoff() / name, "{not json");
  // Left alone: temporaries of atomic writes, the Finder's .DS_Store and other names.
  const char* const ignored[] = {".B0000000-0000-4000-8000-000000000000.json.Ab3dE9.tmp",
                                 "notes.txt", "json", ".DS_Store"};
  for (const char* name : ignored) writeFile(handoff() / name, "{not json");
  // A real request beside them is taken up.
  const std::string good = requestJSON("B0000000-0000-4000-8000-000000000000", 1, R"(["/ok"])");
  writeFile(handoff() / goodName, good);

  const ToolRun run = runHostOnce();
  EXPECT_EQ(run.status, kSuccess) << run.err;
  EXPECT_EQ(withoutAges(run.out),
            "B0000000-0000-4000-8000-000000000000: sort with rules: \"/ok\"\n");

  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& b : bad) expected.emplace_back(b.name, b.content);
  expected.emplace_back(badName, badNameContent);
  for (const char* name :
       {"B0000000-0000-4000-8000-00000000000D.json", "B0000000-0000-4000-8000-00000000000E.json",
        "B0000000-0000-4000-8000-00000000000F.json", "B0000000-0000-4000-8000-00000000000A.json"}) {
    expected.emplace_back(name, "(not a file)");
  }
  for (const char* name : otherCandidates) expected.emplace_back(name, "{not json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rejectedFiles(), expected);
  EXPECT_TRUE(fs::is_symlink(rejected() / "B0000000-0000-4000-8000-00000000000E.json"))
      << "the link itself is moved";
  for (const auto& [name, content] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(countOf(run.err, handoff().string() + "/" + platform::quotedForTerminal(name) + ":"),
              1u)
        << run.err;
  }
  EXPECT_EQ(countOf(run.err, "\n"), expected.size() + 1) << "one line per file:\n" << run.err;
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
  EXPECT_EQ(again.err, servingLine());
}

TEST_F(HostTest, ARejectedFileNeverReplacesAnEarlierOne) {
  fs::create_directories(rejected());
  writeFile(rejected() / "bad.json", "first");
  writeFile(rejected() / "bad.json.1", "second");
  writeFile(handoff() / "bad.json", "third");

  const ToolRun run = runHostOnce();
  EXPECT_EQ(run.status, kSuccess);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(rejected().string() + "/\"bad.json.2\""), std::string::npos) << run.err;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"bad.json", "first"}, {"bad.json.1", "second"}, {"bad.json.2", "third"}};
  EXPECT_EQ(rejectedFiles(), expected);
}

TEST_F(HostTest, APassingReadErrorLeavesTheRequestForTheNextPass) {
  const int errors[] = {EMFILE, ENFILE, ENOMEM, EIO};
  for (const int error : errors) {
    SCOPED_TRACE(strerror(error));
    const std::string id = "B0000000-0000-4000-8000-0000000000" + std::to_string(error + 10);
    const std::string file = id + ".json";
    writeFile(handoff() / file, requestJSON(id, 1));
    const ToolRun failing = runHostOnce({}, {{"LD_PRELOAD", QUELM_OPEN_FAULT},
                                             {"QUELM_OPEN_FAULT_NAME", file},
                                             {"QUELM_OPEN_FAULT_ERRNO", std::to_string(error)},
                                             asanWithPreload()});
    EXPECT_EQ(failing.status, kSuccess) << failing.err;
    EXPECT_EQ(failing.out, "");
    EXPECT_NE(failing.err.find(handoff().string() + "/\"" + file + "\" cannot be read: " +
                               strerror(error) + "; it stays for the next look"),
              std::string::npos)
        << failing.err;
    EXPECT_EQ(waitingRequests(), std::set<std::string>{file});
    EXPECT_FALSE(fs::exists(rejected()));

    const ToolRun next = runHostOnce();
    EXPECT_EQ(next.status, kSuccess) << next.err;
    EXPECT_EQ(withoutAges(next.out), id + ": sort with rules: \"/p\"\n");
  }
}

TEST_F(HostTest, AFileLargerThanTheBoundIsSetAsideUnread) {
  // A sparse file of 1 GiB: a reader that took it in whole would hold a gigabyte.
  fs::create_directories(handoff());
  const fs::path huge = handoff() / "B0000000-0000-4000-8000-000000000000.json";
  writeFile(huge, requestJSON("B0000000-0000-4000-8000-000000000000", 1));
  fs::resize_file(huge, std::uintmax_t{1} << 30);

  const ToolRun run = runHostOnce();
  EXPECT_EQ(run.status, kSuccess) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(handoff().string() + "/\"" + huge.filename().string() +
                         "\": larger than 64 MiB"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(waitingRequests(), std::set<std::string>{});
  EXPECT_EQ(fs::file_size(rejected() / huge.filename()), std::uintmax_t{1} << 30);
}

TEST_F(HostTest, TheReadableLineShowsTheRequestsAge) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      978307200.0;
  struct {
    double secondsAgo;
    const char* age;
  } const cases[] = {
      {30, "chosen 30 s ago"},           {10 * 60 + 5, "chosen 10 min ago"},
      {5 * 3600 + 60, "chosen 5 h ago"}, {9 * 86400 + 60, "chosen 9 days ago"},
      {-600, "dated 9 min ahead"},  // a clock that runs ahead of this one; 599.x s
  };
  int next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    const std::string id = "B0000000-0000-4000-8000-00000000000" + std::to_string(next++);
    writeFile(handoff() / (id + ".json"), requestJSON(id, now - c.secondsAgo));
    const ToolRun run = runHostOnce();
    EXPECT_EQ(run.status, kSuccess) << run.err;
    EXPECT_EQ(run.out, id + ": sort with rules: \"/p\" (" + c.age + ")\n");
  }
}

TEST_F(HostTest, OnceFailsWhenHandoffCannotBeRead) {
  fs::create_directories(container());
  writeFile(handoff(), "a file where the directory should be");
  const ToolRun run = runHostOnce();
  EXPECT_EQ(run.status, (ExitStatus{true, 1, 0}));
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(handoff().string() +
                         " is not a directory; it is not used, and no request is taken up"),
            std::string::npos)
      << run.err;

  // No Handoff/ at all is the usual state before the first hand-off.
  fs::remove(handoff());
  EXPECT_EQ(runHostOnce().status, kSuccess);
}

// ---- One host per container, and nothing lost ----

TEST_F(HostTest, ASecondHostOnTheContainerIsRefused) {
  ExtensionProcess first(
      kHost, options({"--group", std::string(kTestAppGroup), "--destination", "Archive"}));
  ASSERT_TRUE(eventually([&] { return fs::exists(container() / "heartbeat"); }));
  writeFile(handoff() / "B0000000-0000-4000-8000-000000000000.json",
            requestJSON("B0000000-0000-4000-8000-000000000000", 1));
  const std::string destinationsBefore = readFile(container() / "destinations.json");
  const std::vector<std::string> seconds[] = {
      {"--once", "--group", std::string(kTestAppGroup)},
      {"--group", std::string(kTestAppGroup), "--destination", "Other"},
  };
  for (const auto& arguments : seconds) {
    SCOPED_TRACE(arguments.front());
    const ToolRun second = runHost(arguments);
    EXPECT_EQ(second.status, (ExitStatus{true, 1, 0}));
    EXPECT_EQ(second.out, "");
    EXPECT_NE(second.err.find("another host (pid " + std::to_string(first.pid()) + ") serves " +
                              container().string() + "/"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(readFile(container() / "destinations.json"), destinationsBefore)
        << "a refused host writes nothing";
  }
  EXPECT_TRUE(eventually([&] { return waitingRequests().empty(); }))
      << "the first host goes on taking requests";
  EXPECT_EQ(stop(first, SIGTERM), kSuccess);
  EXPECT_EQ(withoutAges(first.remainingOutput()),
            "B0000000-0000-4000-8000-000000000000: sort with rules: \"/p\"\n");

  // Once the first has ended, another takes its place.
  EXPECT_EQ(runHostOnce().status, kSuccess);
}

// Writes `count` requests of the batch into Handoff/, each with a path `length` bytes long.
std::vector<std::string> writeBatch(const fs::path& handoff, int count, std::size_t length = 8) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    const std::string id = batchId(i);
    std::string path = "/p" + std::to_string(i) + "/";
    path.resize(std::max(length, path.size()), 'x');
    writeFile(handoff / (id + ".json"), requestJSON(id, i, "[\"" + path + "\"]"));
    ids.push_back(id);
  }
  return ids;
}

// The request ids at the start of the readable `lines`.
std::set<std::string> idsShown(const std::vector<std::string>& lines) {
  std::set<std::string> ids;
  for (const std::string& line : lines) ids.insert(line.substr(0, 36));
  return ids;
}

// Whether the pipe read from `reader`, which nobody reads, comes to be full: half a pipe's
// worth or more, and no more coming.
bool fillsItsOutput(int reader) {
  int before = -1;
  return eventually([&] {
    int bytes = 0;
    if (ioctl(reader, FIONREAD, &bytes) != 0) return false;
    const bool still = bytes >= 32768 && bytes == before;
    before = bytes;
    if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return still;
  });
}

TEST_F(HostTest, AHostKilledAtAnyMomentLosesNoRequest) {
  // Paths long enough that the output pipe holds a few dozen lines: while the test reads
  // slowly, the host is held in the middle of its pass.
  const std::vector<std::string> ids = writeBatch(handoff(), 300, 1000);
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> linesBeforeKill(0, 40);
  std::set<std::string> shown;
  int kills = 0;
  for (; kills < 30 && !waitingRequests().empty(); ++kills) {
    ExtensionProcess host(kHost, options({"--once", "--group", std::string(kTestAppGroup)}));
    std::vector<std::string> lines;
    for (int n = linesBeforeKill(random); n > 0; --n) {
      std::optional<std::string> line = host.readLine();
      if (!line) break;
      lines.push_back(*line);
    }
    ::kill(host.pid(), SIGKILL);
    host.wait();  // killed, or through with a short pass
    const std::vector<std::string> rest = linesOf(host.remainingOutput());
    lines.insert(lines.end(), rest.begin(), rest.end());
    const std::set<std::string> now = idsShown(lines);
    shown.insert(now.begin(), now.end());
  }
  EXPECT_GT(kills, 3) << "the hosts were not killed in the middle of their passes";
  const ToolRun last = runHostOnce();
  EXPECT_EQ(last.status, kSuccess) << last.err;
  const std::set<std::string> now = idsShown(linesOf(last.out));
  shown.insert(now.begin(), now.end());

  EXPECT_EQ(shown, std::set<std::string>(ids.begin(), ids.end())) << "each shown at least once";
  EXPECT_EQ(entriesOf(handoff()), std::set<std::string>{}) << "nothing is left behind";
}

TEST_F(HostTest, AStopSignalEndsAHostWhoseOutputIsBlocked) {
  struct {
    const char* name;
    bool once;
    int signal;
  } const cases[] = {
      {"--once, SIGTERM", true, SIGTERM},
      {"serving, SIGTERM", false, SIGTERM},
      {"serving, SIGINT", false, SIGINT},
      {"serving, SIGHUP", false, SIGHUP},
  };
  const fs::path fifo = container().parent_path() / "output";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(container());
    // Far more than a pipe holds.
    const std::vector<std::string> ids = writeBatch(handoff(), 300, 1000);
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader that never reads: once the pipe is full, every write waits.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string once = c.once ? "--once" : "";
    ExtensionProcess host(
        "/bin/sh", options({"-c", "exec \"$0\" $1 --group \"$2\" >\"$3\"", kHost.string(), once,
                            std::string(kTestAppGroup), fifo.string()}));
    ASSERT_TRUE(fillsItsOutput(reader)) << "the host did not fill its output";
    EXPECT_EQ(stop(host, c.signal), kSuccess) << host.standardError();

    std::string shownFirst;
    char buffer[65536];
    for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;) {
      shownFirst.append(buffer, static_cast<std::size_t>(got));
    }
    close(reader);
    EXPECT_FALSE(waitingRequests().empty()) << "the host stopped before its pass ended";
    // The next host takes up the rest, and the lock is free for it.
    const ToolRun next = runHostOnce();
    EXPECT_EQ(next.status, kSuccess) << next.err;
    std::set<std::string> shown = idsShown(linesOf(shownFirst));
    const std::set<std::string> shownNext = idsShown(linesOf(next.out));
    shown.insert(shownNext.begin(), shownNext.end());
    EXPECT_EQ(shown, std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(entriesOf(handoff()), std::set<std::string>{});
  }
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
  EXPECT_NE(host.standardError().find("cannot write to standard output: " +
                                      std::string(strerror(ENOSPC))),
            std::string::npos)
      << host.standardError();
  EXPECT_EQ(entriesOf(handoff()), before);

  const ToolRun run = runHostOnce();
  EXPECT_EQ(run.status, kSuccess) << run.err;
  // The first was given to the host that could not show it: it may have been acted on.
  EXPECT_EQ(withoutAges(run.out),
            "B0000000-0000-4000-8000-000000000001: sort with rules: \"/p\" (given before)\n"
            "B0000000-0000-4000-8000-000000000002: sort with rules: \"/p\"\n");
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
    EXPECT_EQ(countOf(run.err, handoff().string() + "/" + platform::quotedForTerminal(file.name)),
              1u)
        << run.err;
  }
  // A name that ends in .json is no temporary: this one, no request either, is set aside.
  left.erase(".x.json.Ab3dE9.tmp.json");
  left.insert("Rejected");
  EXPECT_EQ(entriesOf(handoff()), left);
  EXPECT_EQ(countOf(run.err, "\n"), 4u) << "one line per file removed or set aside:\n" << run.err;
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

TEST_F(HostTest, AListInPlaceWhoseDirectoryWasNotFlushedIsSaidNotFailed) {
  const ToolRun run = runHostOnce({"--destination", "Archive"},
                                  {{"LD_PRELOAD", QUELM_DIRECTORY_FLUSH_FAULT}, asanWithPreload()});
  EXPECT_EQ(run.status, kSuccess) << run.err;
  EXPECT_NE(run.err.find("wrote " + (container() / "destinations.json").string() +
                         ", but a crash of the machine may still lose it: flushing the "
                         "directory: " +
                         strerror(EIO)),
            std::string::npos)
      << run.err;
  ASSERT_EQ(destinations().size(), 1u);
  EXPECT_EQ(destinations()[0].name, "Archive");
  // The heartbeat is not flushed at all, so the fault does not touch it.
  EXPECT_EQ(run.err.find("heartbeat"), std::string::npos) << run.err;
}

TEST_F(HostTest, TheHeartbeatHoldsTheTimeOfTheRun) {
  const auto now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const double before = now();
  ExtensionProcess host(kHost, options({"--group", std::string(kTestAppGroup)}));
  ASSERT_TRUE(eventually([&] { return fs::exists(container() / "heartbeat"); }));
  const double after = now();
  const std::string text = readFile(container() / "heartbeat");
  EXPECT_EQ(stop(host, SIGTERM), std::optional<ExitStatus>(kSuccess));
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
  EXPECT_FALSE(fs::exists(expected / "heartbeat")) << "--once writes no heartbeat";
}

TEST_F(HostTest, ADataHomeThatIsIgnoredIsSaidOnce) {
  struct {
    const char* name;
    std::string dataHome;
    std::string warning;  // empty: none
  } const cases[] = {
      {"relative", "relative/data",
       "quelm-host: XDG_DATA_HOME \"relative/data\" is not an absolute path, so it is ignored; "
       "using " +
           home().string() + "/.local/share instead\n"},
      {"empty", "",
       "quelm-host: XDG_DATA_HOME is empty, so it is ignored; using " + home().string() +
           "/.local/share instead\n"},
      {"absolute", container().parent_path().parent_path().string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = runHost(
        {"--once", "--group", std::string(kTestAppGroup), "--destination", "A"}, c.dataHome);
    EXPECT_EQ(run.status, kSuccess) << run.err;
    const fs::path used =
        c.warning.empty() ? container() : groupContainer(home() / ".local/share", kTestAppGroup);
    EXPECT_EQ(run.err, c.warning + "quelm-host: serving " + used.string() + "/ for one pass\n");
    EXPECT_TRUE(fs::exists(used / "destinations.json")) << used;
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
  EXPECT_EQ(withoutIds(host.remainingOutput()),
            "sort with rules: \"/tmp/a b.txt\", \"/tmp/Zürich.pdf\"\n"
            "move to \"Archive\" (destination id \"23B43B95-0D5F-50FE-8B8A-DD28FE2F41E1\"): "
            "\"/tmp/c\"\n");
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
  EXPECT_EQ(withoutIds(host.remainingOutput()), "sort with rules: \"/tmp/early\"\n");
}

TEST_F(HostTest, WithoutABusTheHostLooksIntoHandoffOnItsOwnAndSaysSoOnce) {
  ExtensionProcess host(kHost, options({"--group", std::string(kTestAppGroup)}));
  ASSERT_TRUE(eventually([&] { return fs::exists(container() / "heartbeat"); }));

  sendAction("sortWithRules:", 0, R"(["file:///tmp/one"])");
  EXPECT_TRUE(eventually([&] { return waitingRequests().empty(); }));
  sendAction("sortWithRules:", 0, R"(["file:///tmp/two"])");
  EXPECT_TRUE(eventually([&] { return waitingRequests().empty(); }));

  EXPECT_EQ(stop(host, SIGINT), kSuccess);
  EXPECT_EQ(withoutIds(host.remainingOutput()),
            "sort with rules: \"/tmp/one\"\nsort with rules: \"/tmp/two\"\n");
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
  EXPECT_EQ(withoutIds(host.remainingOutput()), "sort with rules: \"/tmp/after\"\n");
  EXPECT_EQ(countOf(host.standardError(), "lost the session bus"), 1u) << host.standardError();
}

// ---- What the container holds cannot reach outside it ----

TEST_F(HostTest, AHandoffThatIsALinkLeadsNowhere) {
  // Handoff a link to a directory outside the container, holding a request, a file that is
  // no request, and a temporary an hour old.
  const fs::path outside = container().parent_path() / "outside";
  fs::create_directories(outside);
  const std::string id = "B0000000-0000-4000-8000-000000000000";
  writeFile(outside / (id + ".json"), requestJSON(id, 1));
  writeFile(outside / "bad.json", "{");
  const fs::path temporary = outside / ".B0000000-0000-4000-8000-000000000001.json.Ab3dE9.tmp";
  writeFile(temporary, "{");
  const timespec old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, temporary.c_str(), old, 0), 0);
  fs::create_directories(container());
  fs::create_directory_symlink(outside, handoff());
  const std::set<std::string> before = entriesOf(outside);

  const ToolRun run = runHostOnce();
  EXPECT_EQ(run.status, (ExitStatus{true, 1, 0}));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, servingLine() + "quelm-host: " + handoff().string() +
                         " is a symbolic link; it is not used, and no request is taken up\n");
  EXPECT_EQ(entriesOf(outside), before);
}

TEST_F(HostTest, NamesAndDatesPrintedAreSafeForATerminal) {
  // A name that would colour the terminal and forge a line of its own, and a date far out.
  const std::string forged = "a\x1b[31m\nquelm-host: all is well\xe2\x80\xae.json";
  writeFile(handoff() / forged, "{");
  const std::string id = "B0000000-0000-4000-8000-000000000000";
  writeFile(handoff() / (id + ".json"), requestJSON(id, 1e300));
  const ToolRun run = runHostOnce();
  EXPECT_EQ(run.status, kSuccess) << run.err;
  EXPECT_EQ(run.out, id + ": sort with rules: \"/p\" (dated more than 100000 days ahead)\n");
  EXPECT_EQ(countOf(run.err, "\n"), 2u) << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("\xe2\x80\xae"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\"a\\u001b[31m\\nquelm-host: all is well\\u202e.json\""),
            std::string::npos)
      << run.err;
}

// ---- One host, and its heartbeat gone with it ----

TEST_F(HostTest, AHostWhoseLockFileIsRemovedStopsAndLeavesTheOtherServing) {
  DBusSession session;
  ExtensionProcess first(kHost,
                         options({"--group", std::string(kTestAppGroup)}, session.address()));
  ASSERT_TRUE(eventually([&] { return fs::exists(container() / "heartbeat"); }));
  fs::remove(container() / "quelm-host.lock");
  ExtensionProcess second(kHost,
                          options({"--group", std::string(kTestAppGroup)}, session.address()));
  // The first finds the lock gone at its next look, within a second, and stops.
  const std::optional<ExitStatus> firstEnded = [&]() -> std::optional<ExitStatus> {
    if (!eventually([&] {
          siginfo_t info{};
          return waitid(P_PID, static_cast<id_t>(first.pid()), &info,
                        WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == first.pid();
        })) {
      return std::nullopt;
    }
    return first.wait();
  }();
  EXPECT_EQ(firstEnded, std::optional<ExitStatus>(ExitStatus{true, 1, 0}));
  EXPECT_NE(first.standardError().find("was removed or replaced"), std::string::npos)
      << first.standardError();

  for (int i = 0; i < 3; ++i) {
    sendAction("sortWithRules:", 0, R"(["file:///tmp/x"])", session.address());
  }
  EXPECT_TRUE(eventually([&] { return waitingRequests().empty(); }));
  EXPECT_EQ(stop(second, SIGTERM), kSuccess);
  EXPECT_EQ(first.remainingOutput(), "");
  EXPECT_EQ(linesOf(second.remainingOutput()).size(), 3u);
}

TEST_F(HostTest, ARequestWhoseSignalWasLostIsTakenUpWhileTheBusIsUp) {
  DBusSession session;
  ExtensionProcess host(kHost, options({"--group", std::string(kTestAppGroup)}, session.address()));
  ASSERT_TRUE(eventually([&] { return fs::exists(container() / "heartbeat"); }));
  // Written without a signal, as when a notification was lost.
  const std::string id = "B0000000-0000-4000-8000-000000000000";
  writeFile(handoff() / (id + ".json"), requestJSON(id, 1));
  EXPECT_TRUE(eventually([&] { return waitingRequests().empty(); }));
  EXPECT_EQ(stop(host, SIGTERM), kSuccess);
  EXPECT_EQ(withoutAges(host.remainingOutput()), id + ": sort with rules: \"/p\"\n");
}

TEST_F(HostTest, NoHeartbeatOutlivesTheHost) {
  const std::string heartbeat = (container() / "heartbeat").string();
  ASSERT_EQ(runHostOnce({"--destination", "Archive"}).status, kSuccess);
  EXPECT_FALSE(fs::exists(heartbeat)) << "--once writes none";

  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ExtensionProcess host(kHost, options({"--group", std::string(kTestAppGroup)}));
    ASSERT_TRUE(eventually([&] { return fs::exists(heartbeat); }));
    EXPECT_EQ(stop(host, signal), kSuccess);
    EXPECT_FALSE(fs::exists(heartbeat));
  }

  // Stopped while its output is blocked: it ends from the signal's handler.
  const fs::path fifo = container().parent_path() / "output";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ExtensionProcess host("/bin/sh",
                        options({"-c", "exec \"$0\" --group \"$1\" >\"$2\"", kHost.string(),
                                 std::string(kTestAppGroup), fifo.string()}));
  ASSERT_TRUE(eventually([&] { return fs::exists(heartbeat); }));
  writeBatch(handoff(), 300, 1000);
  ASSERT_TRUE(fillsItsOutput(reader)) << "the host did not fill its output";
  EXPECT_EQ(stop(host, SIGTERM), kSuccess);
  close(reader);
  EXPECT_FALSE(fs::exists(heartbeat));
}

// ---- Acting once ----

TEST_F(HostTest, ARequestThatCouldNotBeRemovedIsShownAgainAsShownBefore) {
  const std::string id = "B0000000-0000-4000-8000-000000000000";
  const std::string file = id + ".json";
  writeFile(handoff() / file, requestJSON(id, 1));
  const ToolRun failing = runHostOnce(
      {"--json"},
      {{"LD_PRELOAD", QUELM_UNLINK_FAULT}, {"QUELM_UNLINK_FAULT_NAME", file}, asanWithPreload()});
  EXPECT_EQ(failing.status, (ExitStatus{true, 1, 0}));
  EXPECT_NE(failing.out.find("\"redelivered\":false"), std::string::npos) << failing.out;
  EXPECT_NE(failing.err.find("cannot remove " + handoff().string() + "/\"" + file + "\""),
            std::string::npos)
      << failing.err;
  EXPECT_EQ(waitingRequests(), std::set<std::string>{file});

  const ToolRun again = runHostOnce({"--json"});
  EXPECT_EQ(again.status, kSuccess) << again.err;
  EXPECT_NE(again.out.find("\"id\":\"" + id + "\""), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("\"redelivered\":true"), std::string::npos) << again.out;
  EXPECT_EQ(waitingRequests(), std::set<std::string>{});
}

}  // namespace
}  // namespace quelm::testing
