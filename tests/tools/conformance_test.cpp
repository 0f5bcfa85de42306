// The conformance corpus of docs/conformance/ through the real quelm-host: each file alone in
// the Handoff directory of a fresh container, one pass of `quelm-host --once --json`, and
// what the host made of it against the verdict of the manifest.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid.hpp"
#include "support/extension_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bundle.hpp"

namespace quelm::testing {
namespace {

namespace fs = std::filesystem;
using tools::ExtensionProcess;

const fs::path kCorpus = fs::path(QUELM_SOURCE_DIR) / "docs" / "conformance";
const fs::path kHost = fs::path(QUELM_BINARY_DIR) / "quelm-host";

// A request as the manifest gives it, or as quelm-host printed it.
struct Request {
  std::string file;  // empty in the manifest, which names the file beside it
  std::string id;
  std::vector<std::string> paths;
  std::optional<std::string> destinationID;
  double date = 0;
};

// The members of `object` that make a request; fails the test when one is not as it must be.
Request requestIn(simdjson::dom::object object) {
  Request request;
  std::string_view text;
  if (object["file"].get_string().get(text) == simdjson::SUCCESS) request.file = text;
  EXPECT_EQ(object["id"].get_string().get(text), simdjson::SUCCESS);
  request.id = text;
  simdjson::dom::array paths;
  EXPECT_EQ(object["paths"].get_array().get(paths), simdjson::SUCCESS);
  for (const simdjson::dom::element path : paths) {
    EXPECT_EQ(path.get_string().get(text), simdjson::SUCCESS);
    request.paths.emplace_back(text);
  }
  if (object["destinationID"].get_string().get(text) == simdjson::SUCCESS) {
    request.destinationID = std::string(text);
  }
  EXPECT_EQ(object["date"].get_double().get(request.date), simdjson::SUCCESS);
  return request;
}

// One file of the corpus.
struct Case {
  std::string name;
  std::string verdict;  // "request", "set aside" or "left alone"
  std::string why;
  std::optional<Request> request;  // for "request"
};

std::vector<Case> manifest() {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  const auto error = parser.load((kCorpus / "manifest.json").string()).get(document);
  EXPECT_EQ(error, simdjson::SUCCESS) << simdjson::error_message(error);
  std::vector<Case> cases;
  simdjson::dom::array listed;
  if (document["cases"].get_array().get(listed) != simdjson::SUCCESS) return cases;
  for (const simdjson::dom::element element : listed) {
    Case c;
    std::string_view text;
    EXPECT_EQ(element["name"].get_string().get(text), simdjson::SUCCESS);
    c.name = text;
    EXPECT_EQ(element["verdict"].get_string().get(text), simdjson::SUCCESS);
    c.verdict = text;
    EXPECT_EQ(element["why"].get_string().get(text), simdjson::SUCCESS);
    c.why = text;
    simdjson::dom::object request;
    if (element["request"].get_object().get(request) == simdjson::SUCCESS) {
      c.request = requestIn(request);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// What one pass of quelm-host --once --json printed: one request per line.
std::vector<Request> printedRequests(const std::string& out) {
  std::vector<Request> requests;
  simdjson::dom::parser parser;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    simdjson::dom::object object;
    if (parser.parse(line).get_object().get(object) != simdjson::SUCCESS) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    requests.push_back(requestIn(object));
  }
  return requests;
}

// Runs one pass of quelm-host over `c`'s file alone in the Handoff directory of a fresh
// container, and checks what it made of the file against the verdict.
void checkVerdict(const Case& c) {
  ASSERT_EQ(c.request.has_value(), c.verdict == "request");
  const TempDir dir;
  const fs::path handoff = groupContainer(dir.path() / "data", kTestAppGroup) / "Handoff";
  fs::create_directories(handoff);
  const std::string bytes = readFile(kCorpus / "Handoff" / c.name);
  writeFile(handoff / c.name, bytes);

  ExtensionProcess::Options options;
  options.arguments = {"--once", "--json", "--group", std::string(kTestAppGroup)};
  options.environment = {
      {"XDG_DATA_HOME", (dir.path() / "data").string()},
      {"HOME", (dir.path() / "home").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
  };
  options.captureStandardError = true;
  ExtensionProcess host(kHost, options);
  const tools::ExitStatus status = host.wait();
  const std::string& err = host.standardError();
  EXPECT_TRUE(status.exited) << status << "\n" << err;
  const std::vector<Request> printed = printedRequests(host.remainingOutput());
  const fs::path rejected = handoff / "Rejected" / c.name;

  if (c.verdict == "request") {
    ASSERT_EQ(printed.size(), 1u) << "printed " << printed.size() << " requests\n" << err;
    const Request& got = printed.front();
    const Request& expected = *c.request;
    EXPECT_EQ(got.file, c.name);
    EXPECT_EQ(platform::UUID::fromString(got.id), platform::UUID::fromString(expected.id))
        << got.id;
    EXPECT_EQ(got.paths, expected.paths);
    EXPECT_EQ(got.destinationID, expected.destinationID);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.date), std::bit_cast<std::uint64_t>(expected.date))
        << "printed " << got.date << ", expected " << expected.date;
    EXPECT_FALSE(fs::exists(fs::symlink_status(handoff / c.name))) << "the request file stays";
    EXPECT_FALSE(fs::exists(fs::symlink_status(rejected)));
  } else if (c.verdict == "set aside") {
    EXPECT_TRUE(printed.empty()) << "shown as a request\n" << err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(handoff / c.name))) << "it stays\n" << err;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(rejected))) << "not in Handoff/Rejected/\n"
                                                                   << err;
    EXPECT_EQ(readFile(rejected), bytes);
  } else {
    ASSERT_EQ(c.verdict, "left alone");
    EXPECT_TRUE(printed.empty()) << "shown as a request\n" << err;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(handoff / c.name))) << err;
    EXPECT_EQ(readFile(handoff / c.name), bytes);
    EXPECT_FALSE(fs::exists(fs::symlink_status(rejected))) << "set aside\n" << err;
  }
}

TEST(ConformanceTest, QuelmHostGivesEveryFileOfTheCorpusItsVerdict) {
  const std::vector<Case> cases = manifest();
  ASSERT_FALSE(cases.empty());
  // Every file of the corpus has its verdict.
  std::vector<std::string> listed;
  for (const Case& c : cases) listed.push_back(c.name);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(kCorpus / "Handoff")) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, listed);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " (" + c.verdict + ": " + c.why + ")");
    checkVerdict(c);
  }
}

}  // namespace
}  // namespace quelm::testing
