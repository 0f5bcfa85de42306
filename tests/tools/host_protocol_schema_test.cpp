// The JSON Schemas in docs/schema/ against what the programs really write: request files
// written by the real extension and destinations.json written by quelm-host, checked by a
// real JSON Schema validator (Debian's python3-jsonschema).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/extension_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bundle.hpp"

namespace quelm::testing {
namespace {

namespace fs = std::filesystem;
using tools::ExitStatus;
using tools::ExtensionProcess;

const fs::path kSource = QUELM_SOURCE_DIR;
const fs::path kRequestSchema = kSource / "docs" / "schema" / "handoff-request.schema.json";
const fs::path kDestinationsSchema = kSource / "docs" / "schema" / "destinations.schema.json";

class HostProtocolSchemaTest : public ::testing::Test {
 protected:
  HostProtocolSchemaTest()
      : bundle_(dir_.path(), testInfoPlist(), testEntitlementsPlist()),
        container_(groupContainer(dir_.path() / "data", kTestAppGroup)) {}

  ExtensionProcess::Options options(std::vector<std::string> arguments = {}) const {
    ExtensionProcess::Options made;
    made.arguments = std::move(arguments);
    made.environment = {
        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
        {"HOME", (dir_.path() / "home").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()},
    };
    made.captureStandardError = true;
    return made;
  }

  // Has the real extension hand off `urlsJSON` with `action` and the sender's `tag`, and
  // answers the request file that it wrote, moved out of Handoff/.
  fs::path handOff(std::string_view action, std::int64_t tag, std::string_view urlsJSON,
                   int number) const {
    ExtensionProcess extension(bundle_.executable(), options());
    const std::string params = R"({"action":)" + tools::jsonString(action) +
                               R"(,"sender":{"tag":)" + std::to_string(tag) +
                               R"(},"selectedItemURLs":)" + std::string(urlsJSON) + "}";
    EXPECT_EQ(extension.call("sendAction", params, 1), R"({"jsonrpc":"2.0","id":1,"result":null})");
    EXPECT_EQ(extension.wait(), (ExitStatus{true, 0, 0}));
    const fs::path kept = dir_.path() / "requests" / (std::to_string(number) + ".json");
    fs::create_directories(kept.parent_path());
    for (const auto& entry : fs::directory_iterator(container_ / "Handoff")) {
      if (entry.path().extension() == ".json") fs::rename(entry.path(), kept);
    }
    EXPECT_TRUE(fs::exists(kept)) << "the extension wrote no request for " << params;
    return kept;
  }

  struct Validation {
    ExitStatus status;
    std::string out;
  };

  Validation validate(const fs::path& schema, const std::vector<fs::path>& files) const {
    std::vector<std::string> arguments = {
        (kSource / "tests" / "tools" / "validate_json_schema.py").string(), schema.string()};
    for (const fs::path& file : files) arguments.push_back(file.string());
    ExtensionProcess::Options made;
    made.arguments = arguments;
    made.captureStandardError = true;
    ExtensionProcess validator("/usr/bin/python3", made);
    Validation result;
    result.status = validator.wait();
    result.out = validator.remainingOutput() + validator.standardError();
    return result;
  }

  TempDir dir_;
  TestBundle bundle_;
  fs::path container_;
};

TEST_F(HostProtocolSchemaTest, WhatTheProgramsWriteMatchesTheSchemas) {
  const ExitStatus success{true, 0, 0};
  ExtensionProcess host(fs::path(QUELM_BINARY_DIR) / "quelm-host",
                        options({"--once", "--group", std::string(kTestAppGroup), "--destination",
                                 "Archive", "--destination", "Say \"hi\"\\ \t📁 Zürich"}));
  ASSERT_EQ(host.wait(), success) << host.standardError();

  struct {
    const char* name;
    const char* action;
    std::int64_t tag;
    const char* urls;
  } const cases[] = {
      {"sort", "sortWithRules:", 0, R"(["file:///tmp/a.txt"])"},
      {"move", "moveTo:", 0, R"(["file:///tmp/a.txt","file:///tmp/dir/"])"},
      {"move, the other destination", "moveTo:", 1, R"(["file:///tmp/a.txt"])"},
      {"quotes and backslashes", "sortWithRules:", 0, R"(["file:///tmp/%22q%22%5C%27.txt"])"},
      {"control characters", "moveTo:", 0,
       R"(["file:///tmp/a%01b%0Ac%0Dd%09e%1Ff%7F.txt","file:///tmp/%2C,%20"])"},
      {"non-ASCII", "sortWithRules:", 0,
       R"(["file:///tmp/Z%C3%BCrich%20%F0%9F%93%81.pdf","file:///%E6%97%A5%E6%9C%AC"])"},
  };
  std::vector<fs::path> requests;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests.push_back(handOff(c.action, c.tag, c.urls, static_cast<int>(requests.size())));
  }

  const Validation requestsChecked = validate(kRequestSchema, requests);
  EXPECT_EQ(requestsChecked.status, success) << requestsChecked.out;
  EXPECT_EQ(requestsChecked.out, "");
  const Validation destinationsChecked =
      validate(kDestinationsSchema, {container_ / "destinations.json"});
  EXPECT_EQ(destinationsChecked.status, success) << destinationsChecked.out;
  EXPECT_EQ(destinationsChecked.out, "");
}

// The schemas catch a writer that drops or mistypes a member or renames a required one, and let
// through the members that a later version may add, which readers ignore.
TEST_F(HostProtocolSchemaTest, TheSchemasRefuseWhatTheReadersWouldNotTake) {
  const std::string id = R"("id":"9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B7")";
  struct {
    const char* name;
    const fs::path& schema;
    std::string json;
    bool valid;
  } const cases[] = {
      {"a request", kRequestSchema, "{" + id + R"(,"paths":["\/a"],"date":1.5})", true},
      {"a move request", kRequestSchema,
       "{" + id + R"(,"paths":["\/a"],"destinationID":"x","date":1})", true},
      {"\"path\" for \"paths\"", kRequestSchema, "{" + id + R"(,"path":["\/a"],"date":1})", false},
      {"a member added by a later version", kRequestSchema,
       "{" + id + R"(,"paths":["\/a"],"date":1,"origin":{"app":"Finder","tab":2}})", true},
      {"no date", kRequestSchema, "{" + id + R"(,"paths":["\/a"]})", false},
      {"a date as text", kRequestSchema, "{" + id + R"(,"paths":["\/a"],"date":"1"})", false},
      {"a relative path", kRequestSchema, "{" + id + R"(,"paths":["a"],"date":1})", false},
      {"no paths", kRequestSchema, "{" + id + R"(,"paths":[],"date":1})", false},
      {"an id that is no UUID", kRequestSchema, R"({"id":"x","paths":["\/a"],"date":1})", false},
      {"destinations", kDestinationsSchema, R"([{"id":"1","name":"A"},{"id":"2","name":"B"}])",
       true},
      {"no destinations", kDestinationsSchema, "[]", true},
      {"a member added to a destination", kDestinationsSchema,
       R"([{"id":"1","name":"A","colour":"red"}])", true},
      {"an empty name", kDestinationsSchema, R"([{"id":"1","name":""}])", false},
      {"\"title\" for \"name\"", kDestinationsSchema, R"([{"id":"1","title":"A"}])", false},
      {"a number for an id", kDestinationsSchema, R"([{"id":1,"name":"A"}])", false},
      {"an object for the list", kDestinationsSchema, R"({"id":"1","name":"A"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_.path() / "case.json";
    writeFile(file, c.json);
    const Validation checked = validate(c.schema, {file});
    EXPECT_EQ(checked.status, (ExitStatus{true, c.valid ? 0 : 1, 0})) << checked.out;
  }
}

}  // namespace
}  // namespace quelm::testing
