#include "container/handoff_request.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/date.hpp"
#include "platform/url.hpp"
#include "platform/uuid.hpp"
#include "support/dbus_session.hpp"
#include "support/temp_dir.hpp"

namespace quelm::container {
namespace {

namespace fs = std::filesystem;
using platform::UUID;
using ::quelm::testing::DBusSession;
using ::quelm::testing::DBusSignalListener;
using ::quelm::testing::entriesOf;
using ::quelm::testing::permissionsOf;
using ::quelm::testing::readFile;
using ::quelm::testing::ReceivedSignal;
using ::quelm::testing::ScopedEnv;
using ::quelm::testing::TempDir;
using ::quelm::testing::writeFile;

constexpr const char* kID = "9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B7";
constexpr double kUnixTime = 1700000000.25;
constexpr double kReferenceTime = kUnixTime - 978307200.0;

UUID uuid(const char* text) {
  const std::optional<UUID> id = UUID::fromString(text);
  if (!id) ADD_FAILURE() << "not a UUID: " << text;
  return id.value_or(UUID::random());
}

std::uint64_t bitsOf(double value) { return std::bit_cast<std::uint64_t>(value); }

// ---- The record

TEST(HandoffRequestTest, MakeKeepsAGivenIDOrMakesARandomOne) {
  const HandoffRequest given = makeHandoffRequest({"/a", "/b"}, "dest", 12.5, uuid(kID));
  EXPECT_EQ(given.id.uuidString(), kID);
  EXPECT_EQ(given.paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(given.destinationID, "dest");
  EXPECT_EQ(given.date, 12.5);

  const HandoffRequest first = makeHandoffRequest({}, std::nullopt, 0);
  const HandoffRequest second = makeHandoffRequest({}, std::nullopt, 0);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.id.bytes()[6] >> 4, 4) << "a random id is a version-4 UUID";
  EXPECT_EQ(first.destinationID, std::nullopt);
}

// ---- Writing form

TEST(HandoffRequestTest, WritingFormIsExactAndReadsBack) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::optional<std::string> destinationID;
    double date;
    std::string json;
  };
  const std::string id = kID;
  const Case cases[] = {
      {"sort request: no destinationID member at all",
       {"/Users/jo/a.txt", "/Users/jo/b.txt"},
       std::nullopt,
       721692800.5,
       R"({"id":")" + id +
           R"(","paths":["\/Users\/jo\/a.txt","\/Users\/jo\/b.txt"],"date":721692800.5})"},
      {"move request",
       {"/tmp/x"},
       "8F0E3D1C-0000-4000-8000-000000000001",
       0,
       R"({"id":")" + id +
           R"(","paths":["\/tmp\/x"],"destinationID":"8F0E3D1C-0000-4000-8000-000000000001",)"
           R"("date":0})"},
      {"empty destinationID is an empty string",
       {"/tmp/x"},
       "",
       1.25,
       R"({"id":")" + id + R"(","paths":["\/tmp\/x"],"destinationID":"","date":1.25})"},
      {"empty paths", {}, std::nullopt, -0.5, R"({"id":")" + id + R"(","paths":[],"date":-0.5})"},
      {"many separators",
       {"/a/b/c/d/", "//double//slash"},
       "dest/with/slash",
       3,
       R"({"id":")" + id +
           R"(","paths":["\/a\/b\/c\/d\/","\/\/double\/\/slash"],"destinationID":"dest\/with\/slash",)"
           R"("date":3})"},
      {"beyond ASCII as raw UTF-8",
       {"/Users/jo/Caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt", "/tmp/\xF0\x9F\x98\x80"},
       "Arch\xC3\xADvo",
       1e9,
       R"({"id":")" + id +
           R"(","paths":["\/Users\/jo\/Caf)"
           "\xC3\xA9"
           R"(\/)"
           "\xE6\x97\xA5\xE6\x9C\xAC"
           R"(.txt","\/tmp\/)"
           "\xF0\x9F\x98\x80"
           R"("],"destinationID":"Arch)"
           "\xC3\xAD"
           R"(vo","date":1e+09})"},
      {"quotes and backslashes",
       {"/tmp/say \"hi\"", "/tmp/back\\slash\\"},
       "\"\\",
       2.5,
       R"({"id":")" + id +
           R"(","paths":["\/tmp\/say \"hi\"","\/tmp\/back\\slash\\"],"destinationID":"\"\\",)"
           R"("date":2.5})"},
      {"control characters escaped",
       {"/tmp/a\nb\tc\rd\be\ff", std::string("/tmp/\x01\x1f\0", 8)},
       "\x7f",
       kReferenceTime,
       R"({"id":")" + id +
           R"(","paths":["\/tmp\/a\nb\tc\rd\be\ff","\/tmp\/\u0001\u001f\u0000"],)"
           "\"destinationID\":\"\x7f\",\"date\":721692800.25}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HandoffRequest request = makeHandoffRequest(c.paths, c.destinationID, c.date, uuid(kID));
    const std::optional<platform::Data> json = encodeHandoffRequest(request);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, c.json);

    const std::optional<HandoffRequest> read = decodeHandoffRequest(*json);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->id, request.id);
    EXPECT_EQ(read->paths, c.paths);
    EXPECT_EQ(read->destinationID, c.destinationID);
    EXPECT_EQ(bitsOf(read->date), bitsOf(c.date));
  }
}

TEST(HandoffRequestTest, IDIsWrittenInUpperCaseWhateverItWasReadFrom) {
  const HandoffRequest request =
      makeHandoffRequest({}, std::nullopt, 0, uuid("9c1f4e2a-5b7d-4e8f-a0b1-c2d3e4f5a6b7"));
  EXPECT_EQ(encodeHandoffRequest(request),
            std::string(R"({"id":")") + kID + R"(","paths":[],"date":0})");
}

TEST(HandoffRequestTest, DatesReadBackAsTheSameDouble) {
  const double dates[] = {0.1,
                          1.0 / 3.0,
                          kReferenceTime,
                          -978307200.0,
                          721692800.123456789,
                          std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::max(),
                          -std::numeric_limits<double>::max()};
  for (const double date : dates) {
    SCOPED_TRACE(date);
    const std::optional<platform::Data> json =
        encodeHandoffRequest(makeHandoffRequest({"/a"}, std::nullopt, date));
    ASSERT_TRUE(json.has_value());
    const std::optional<HandoffRequest> read = decodeHandoffRequest(*json);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(bitsOf(read->date), bitsOf(date));
  }
}

TEST(HandoffRequestTest, WritingFailsForTextThatIsNotUTF8AndForDatesThatAreNotFinite) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::optional<std::string> destinationID;
    double date;
  };
  const Case cases[] = {
      {"a Linux file name that is no UTF-8", {"/tmp/ok", "/tmp/latin1-caf\xE9"}, std::nullopt, 0},
      {"a cut-off sequence", {"/tmp/\xE6\x97"}, "dest", 0},
      {"a destinationID that is no UTF-8", {"/tmp/ok"}, "\xFF", 0},
      {"infinity", {"/tmp/ok"}, std::nullopt, std::numeric_limits<double>::infinity()},
      {"minus infinity", {"/tmp/ok"}, "d", -std::numeric_limits<double>::infinity()},
      {"not a number", {"/tmp/ok"}, std::nullopt, std::numeric_limits<double>::quiet_NaN()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeHandoffRequest(makeHandoffRequest(c.paths, c.destinationID, c.date)),
              std::nullopt);
  }
}

// ---- Reading form

TEST(HandoffRequestTest, ReadingFormFollowsEveryRule) {
  struct Expected {
    const char* id;
    std::vector<std::string> paths;
    std::optional<std::string> destinationID;
    double date;
  };
  struct Case {
    const char* name;
    std::string json;
    std::optional<Expected> expected;  // absent: the read fails
  };
  const std::string id = std::string("\"id\":\"") + kID + "\"";
  const Case cases[] = {
      {"fewest members", "{" + id + R"(,"paths":[],"date":1})", Expected{kID, {}, std::nullopt, 1}},
      {"members in any order", R"({"date":2.5,"paths":["\/a","b"],)" + id + "}",
       Expected{kID, {"/a", "b"}, std::nullopt, 2.5}},
      {"destinationID given", "{" + id + R"(,"paths":["\/a"],"destinationID":"d","date":0})",
       Expected{kID, {"/a"}, "d", 0}},
      {"destinationID empty", "{" + id + R"(,"paths":[],"destinationID":"","date":0})",
       Expected{kID, {}, "", 0}},
      {"destinationID null reads as absent",
       "{" + id + R"(,"paths":[],"destinationID":null,"date":0})",
       Expected{kID, {}, std::nullopt, 0}},
      {"destinationID differing in case is ignored",
       "{" + id + R"(,"paths":[],"DestinationID":"d","destinationid":"e","date":0})",
       Expected{kID, {}, std::nullopt, 0}},
      {"lower-case id", R"({"id":"9c1f4e2a-5b7d-4e8f-a0b1-c2d3e4f5a6b7","paths":[],"date":0})",
       Expected{kID, {}, std::nullopt, 0}},
      {"mixed-case id", R"({"id":"9c1F4E2a-5b7d-4E8F-a0b1-C2D3e4f5a6b7","paths":[],"date":0})",
       Expected{kID, {}, std::nullopt, 0}},
      {"extra members are ignored",
       "{" + id +
           R"(,"extra":{"nested":[1,{"id":5}]},"paths":["\/a"],"x":null,"ID":7,"date":3,"y":[]})",
       Expected{kID, {"/a"}, std::nullopt, 3}},
      {"integral date", "{" + id + R"(,"paths":[],"date":721692800})",
       Expected{kID, {}, std::nullopt, 721692800}},
      {"date with exponent", "{" + id + R"(,"paths":[],"date":7.2169280025E8})",
       Expected{kID, {}, std::nullopt, 721692800.25}},
      {"negative date", "{" + id + R"(,"paths":[],"date":-12.75})",
       Expected{kID, {}, std::nullopt, -12.75}},
      {"escapes in paths", "{" + id + R"(,"paths":["\u00e9\/\n\"","\ud83d\ude00"],"date":0})",
       Expected{kID, {"\xC3\xA9/\n\"", "\xF0\x9F\x98\x80"}, std::nullopt, 0}},
      {"white space between tokens", "{ " + id + " , \"paths\" : [ \"a\" ] ,\n\"date\" : 0 }",
       Expected{kID, {"a"}, std::nullopt, 0}},

      {"id missing", R"({"paths":[],"date":0})", std::nullopt},
      {"id only differs in case", R"({"ID":")" + std::string(kID) + R"(","paths":[],"date":0})",
       std::nullopt},
      {"id null", R"({"id":null,"paths":[],"date":0})", std::nullopt},
      {"id a number", R"({"id":5,"paths":[],"date":0})", std::nullopt},
      {"id not a UUID", R"({"id":"not-a-uuid","paths":[],"date":0})", std::nullopt},
      {"id without hyphens", R"({"id":"9C1F4E2A5B7D4E8FA0B1C2D3E4F5A6B7","paths":[],"date":0})",
       std::nullopt},
      {"id in braces", R"({"id":"{9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B7}","paths":[],"date":0})",
       std::nullopt},
      {"id with a space", R"({"id":" 9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B7","paths":[],"date":0})",
       std::nullopt},
      {"paths missing", "{" + id + R"(,"date":0})", std::nullopt},
      {"paths null", "{" + id + R"(,"paths":null,"date":0})", std::nullopt},
      {"paths a string", "{" + id + R"(,"paths":"\/a","date":0})", std::nullopt},
      {"paths holding a number", "{" + id + R"(,"paths":["\/a",1],"date":0})", std::nullopt},
      {"paths holding null", "{" + id + R"(,"paths":[null],"date":0})", std::nullopt},
      {"paths holding an array", "{" + id + R"(,"paths":[["\/a"]],"date":0})", std::nullopt},
      {"destinationID a number", "{" + id + R"(,"paths":[],"destinationID":5,"date":0})",
       std::nullopt},
      {"destinationID false", "{" + id + R"(,"paths":[],"destinationID":false,"date":0})",
       std::nullopt},
      {"destinationID an object", "{" + id + R"(,"paths":[],"destinationID":{},"date":0})",
       std::nullopt},
      {"destinationID an array", "{" + id + R"(,"paths":[],"destinationID":["d"],"date":0})",
       std::nullopt},
      {"date missing", "{" + id + R"(,"paths":[]})", std::nullopt},
      {"date null", "{" + id + R"(,"paths":[],"date":null})", std::nullopt},
      {"date a string", "{" + id + R"(,"paths":[],"date":"0"})", std::nullopt},
      {"date a boolean", "{" + id + R"(,"paths":[],"date":true})", std::nullopt},
      {"date only differs in case", "{" + id + R"(,"paths":[],"Date":0})", std::nullopt},
      {"top level an array", "[{" + id + R"(,"paths":[],"date":0}])", std::nullopt},
      {"top level a string", R"("id")", std::nullopt},
      {"top level null", "null", std::nullopt},
      {"empty input", "", std::nullopt},
      {"cut off", "{" + id + R"(,"paths":[],"date":0)", std::nullopt},
      {"trailing comma", "{" + id + R"(,"paths":[],"date":0,})", std::nullopt},
      {"trailing bytes", "{" + id + R"(,"paths":[],"date":0} {})", std::nullopt},
      {"a path that is no UTF-8", "{" + id + ",\"paths\":[\"\xFF\"],\"date\":0}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<HandoffRequest> read = decodeHandoffRequest(c.json);
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (!read) continue;
    EXPECT_EQ(read->id.uuidString(), c.expected->id);
    EXPECT_EQ(read->paths, c.expected->paths);
    EXPECT_EQ(read->destinationID, c.expected->destinationID);
    EXPECT_EQ(bitsOf(read->date), bitsOf(c.expected->date));
  }
}

// ---- The shared container

// A shared container of its own: XDG_DATA_HOME points into a temporary directory, so the
// container of the group that the test bundle grants lies inside it.
class HandoffContainerTest : public ::testing::Test {
 protected:
  fs::path container() const {
    return dataHome_.path() / "group-containers" / "com.mirnovask.quelm";
  }
  fs::path handoff() const { return container() / "Handoff"; }

  // The one request file in the Handoff directory that is not in `before`, read back;
  // checks its name and that its bytes are exactly the writing form of what they hold.
  HandoffRequest newRequestFile(const std::set<std::string>& before = {}) {
    std::vector<std::string> added;
    for (const std::string& name : entriesOf(handoff())) {
      if (!before.contains(name)) added.push_back(name);
    }
    if (added.size() != 1) {
      ADD_FAILURE() << added.size() << " new files instead of one";
      return makeHandoffRequest({}, std::nullopt, 0);
    }
    const std::string& name = added.front();
    EXPECT_EQ(name.size(), 41u) << name;
    EXPECT_TRUE(name.ends_with(".json")) << name;
    const std::string bytes = readFile(handoff() / name);
    const std::optional<HandoffRequest> request = decodeHandoffRequest(bytes);
    if (!request) {
      ADD_FAILURE() << "unreadable request file " << name << ": " << bytes;
      return makeHandoffRequest({}, std::nullopt, 0);
    }
    EXPECT_EQ(name.substr(0, 36), request->id.uuidString()) << "the stem is the id, upper case";
    EXPECT_EQ(encodeHandoffRequest(*request), bytes);
    EXPECT_EQ(permissionsOf(handoff() / name), 0600u);
    return *request;
  }

  TempDir dataHome_;
  ScopedEnv xdgDataHome_{"XDG_DATA_HOME", dataHome_.path().c_str()};
};

TEST_F(HandoffContainerTest, HandoffDirectoryURLMakesThePrivateDirectory) {
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    std::string whyNotMade = "not cleared";
    const std::optional<platform::URL> directory = handoffDirectoryURL(&whyNotMade);
    ASSERT_TRUE(directory.has_value());
    EXPECT_EQ(fs::path(directory->path(false)), handoff());
    EXPECT_EQ(whyNotMade, "");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(handoff())));
    EXPECT_EQ(permissionsOf(handoff()), 0700u);
    EXPECT_EQ(entriesOf(handoff()), std::set<std::string>{});
  }
}

TEST_F(HandoffContainerTest, WritesOneRequestFileNamedAfterItsID) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::optional<std::string> destinationID;
  };
  const Case cases[] = {
      {"sort", {"/Users/jo/a b.txt", "/Users/jo/Caf\xC3\xA9"}, std::nullopt},
      {"move", {"/tmp/x"}, "F1E2D3C4-0000-4000-8000-000000000002"},
      {"move to an empty id", {"/tmp/x", "/tmp/y", "/tmp/z"}, ""},
  };
  platform::ScopedFixedClockForTesting clock(kUnixTime);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> before =
        fs::exists(handoff()) ? entriesOf(handoff()) : std::set<std::string>{};
    writeHandoffRequest(c.paths, c.destinationID);
    const HandoffRequest request = newRequestFile(before);
    EXPECT_EQ(request.paths, c.paths);
    EXPECT_EQ(request.destinationID, c.destinationID);
    EXPECT_EQ(request.date, kReferenceTime);
    EXPECT_EQ(request.id.bytes()[6] >> 4, 4);
  }
  EXPECT_EQ(entriesOf(container()), std::set<std::string>{"Handoff"});
}

TEST_F(HandoffContainerTest, SortRequestFileHasNoDestinationIDMember) {
  writeHandoffRequest({"/tmp/a"}, std::nullopt);
  const std::set<std::string> names = entriesOf(handoff());
  ASSERT_EQ(names.size(), 1u);
  const std::string bytes = readFile(handoff() / *names.begin());
  EXPECT_EQ(bytes.find("destinationID"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("null"), std::string::npos) << bytes;
}

TEST_F(HandoffContainerTest, WritesBesideTheFilesAlreadyThere) {
  writeFile(handoff() / "0AAAAAAA-0000-4000-8000-000000000000.json", "earlier request");
  writeFile(handoff() / "notes.txt", "not ours");
  const std::set<std::string> before = entriesOf(handoff());

  writeHandoffRequest({"/tmp/a"}, "d");
  newRequestFile(before);
  EXPECT_EQ(readFile(handoff() / "0AAAAAAA-0000-4000-8000-000000000000.json"), "earlier request");
  EXPECT_EQ(readFile(handoff() / "notes.txt"), "not ours");
  EXPECT_EQ(entriesOf(handoff()).size(), before.size() + 1);
}

TEST_F(HandoffContainerTest, TwoHandoffsGiveTwoFiles) {
  writeHandoffRequest({"/tmp/a"}, std::nullopt);
  const std::set<std::string> afterFirst = entriesOf(handoff());
  writeHandoffRequest({"/tmp/a"}, std::nullopt);
  newRequestFile(afterFirst);
  EXPECT_EQ(entriesOf(handoff()).size(), 2u);
}

TEST_F(HandoffContainerTest, APlainFileNamedHandoffMeansNoRequestAndNoFailure) {
  writeFile(handoff(), "a plain file");
  std::string whyNotMade;
  const std::optional<platform::URL> directory = handoffDirectoryURL(&whyNotMade);
  ASSERT_TRUE(directory.has_value()) << "the URL is given even when the directory cannot be made";
  EXPECT_EQ(fs::path(directory->path(false)), handoff());
  EXPECT_EQ(whyNotMade, "making the directory: File exists");

  writeHandoffRequest({"/tmp/a"}, "d");
  EXPECT_EQ(readFile(handoff()), "a plain file");
  EXPECT_EQ(entriesOf(container()), std::set<std::string>{"Handoff"});
}

TEST_F(HandoffContainerTest, ARequestThatCannotBeEncodedWritesNothing) {
  writeHandoffRequest({"/tmp/ok", "/tmp/latin1-caf\xE9"}, std::nullopt);
  writeHandoffRequest({"/tmp/ok"}, "\xFF");
  EXPECT_EQ(entriesOf(handoff()), std::set<std::string>{});
}

TEST_F(HandoffContainerTest, AWriteCutShortLeavesNoPartialFileAndNoTemporary) {
  ASSERT_TRUE(handoffDirectoryURL().has_value());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Far below the size of one request file; the limit binds this child alone.
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 32;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    writeHandoffRequest({"/Users/jo/Documents/a long enough path to pass the limit.txt"}, "d");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(entriesOf(handoff()), std::set<std::string>{});
}

// Without a container nothing may appear anywhere. The test bundle always grants the
// group, so the test runs a copy of this test program that stands outside any bundle; the
// copy then has no entitlements and no container. The copy is told its job through the
// environment, and does it before any test runs.
constexpr const char* kRoleVariable = "QUELM_TEST_HANDOFF_ROLE";
constexpr const char* kWithoutContainerRole = "write-without-container";
// Exit statuses of the copy; neither is what a plain run of tests ends with.
constexpr int kFoundNoContainer = 42;
constexpr int kFoundAContainer = 43;

class WithoutContainerRole : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* role = getenv(kRoleVariable);
    if (role == nullptr || std::string_view(role) != kWithoutContainerRole) return;
    const bool noDirectory = !handoffDirectoryURL().has_value();
    writeHandoffRequest({"/tmp/a"}, std::nullopt);
    writeHandoffRequest({"/tmp/a"}, "d");
    std::exit(noDirectory ? kFoundNoContainer : kFoundAContainer);
  }
};
[[maybe_unused]] ::testing::Environment* const kWithoutContainerRoleEnvironment =
    ::testing::AddGlobalTestEnvironment(new WithoutContainerRole);

TEST(HandoffWithoutContainerTest, NoContainerMeansNoDirectoryAndNoFile) {
  TempDir dataHome;
  TempDir outside;
  const fs::path copy = outside.path() / "quelm_tests";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
  fs::permissions(copy, fs::perms::owner_all);

  // The environment of the copy: ours, with its role and the data home set.
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view entry(*variable);
    if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with(kRoleVariable)) {
      environment.emplace_back(entry);
    }
  }
  environment.push_back("XDG_DATA_HOME=" + dataHome.path().string());
  environment.push_back(std::string(kRoleVariable) + "=" + kWithoutContainerRole);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Global environments are set up only when some test is selected; any one will do.
  const char* const argv[] = {
      copy.c_str(), "--gtest_filter=HandoffRequestTest.MakeKeepsAGivenIDOrMakesARandomOne",
      nullptr};

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execve(copy.c_str(), const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kFoundNoContainer);
  EXPECT_EQ(entriesOf(dataHome.path()), std::set<std::string>{});
}

// ---- The notification

TEST(HandoffNotificationTest, PostSendsOneHandoffSignal) {
  DBusSession session;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address().c_str());
  DBusSignalListener listener(session.address());
  postHandoffNotification();
  const std::vector<ReceivedSignal> expected = {
      {"/com/mirnovask/quelm", "com.mirnovask.quelm", "handoff"}};
  EXPECT_EQ(listener.waitForSignals(1), expected);
  EXPECT_EQ(listener.signalsBeforeSentinel(), expected);
}

TEST(HandoffNotificationTest, PostWithNoBusReturns) {
  TempDir directory;
  const std::string missing = "unix:path=" + (directory.path() / "no-bus").string();
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", missing.c_str());
  postHandoffNotification();
}

}  // namespace
}  // namespace quelm::container
