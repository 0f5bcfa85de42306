#include "container/shared_destination.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "container/app_group.hpp"
#include "support/container_fixture.hpp"

namespace quelm::container {
namespace {

using DestinationsTest = testing::ContainerTest;
using List = std::vector<SharedDestination>;

TEST_F(DestinationsTest, ReadsTheListOrNothing) {
  struct Case {
    const char* name;
    std::string json;
    List expected;
  };
  const Case cases[] = {
      {"one", R"([{"id":"a","name":"Archive"}])", {{"a", "Archive"}}},
      {"order and repeats kept",
       R"([{"id":"b","name":"B"},{"id":"a","name":"A"},{"id":"b","name":"B"}])",
       {{"b", "B"}, {"a", "A"}, {"b", "B"}}},
      {"members in any order, extras dropped",
       R"( [ {"name":"N","extra":[1,{"x":null}],"id":"i"} ] )",
       {{"i", "N"}}},
      {"escapes and non-ASCII",
       R"([{"id":"\u0041\/","name":"Z\u00fcrich \ud83d\ude00"}])",
       {{"A/", "Zürich 😀"}}},
      {"empty texts", R"([{"id":"","name":""}])", {{"", ""}}},
      {"a repeated name: the first counts",
       R"([{"id":"a","name":"A","name":"B","id":"x"},{"id":"b","name":"N","name":5}])",
       {{"a", "A"}, {"b", "N"}}},
      {"an escaped member name", R"([{"\u0069d":"a","n\u0061me":"A"}])", {{"a", "A"}}},
      {"empty array", "[]", {}},
      {"empty file", "", {}},
      {"not JSON", "A, B, C", {}},
      {"cut short", "{", {}},
      {"top-level object", R"({"id":"a","name":"A"})", {}},
      {"trailing comma", R"([{"id":"a","name":"A"},])", {}},
      {"id a number", R"([{"id":"a","name":"A"},{"id":1,"name":"B"}])", {}},
      {"name missing", R"([{"id":"a","name":"A"},{"id":"b"}])", {}},
      {"name null", R"([{"id":"a","name":null}])", {}},
      {"name case differs", R"([{"id":"a","Name":"A"}])", {}},
      {"element not an object", R"([{"id":"a","name":"A"},"b"])", {}},
      {"an element a number", "[1]", {}},
      {"an element a number after a record", R"([{"id":"1","name":"A"},1])", {}},
      {"text after the list", R"([{"id":"1","name":"A"}] x)", {}},
      {"invalid UTF-8", "[{\"id\":\"a\",\"name\":\"\xFF\"}]", {}},
      {"unpaired surrogate", R"([{"id":"a","name":"\ud800"}])", {}},
      {"byte-order mark", "\xEF\xBB\xBF[]", {}},
      {"comment", "[] // none", {}},
      {"two documents", "[] []", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeEntry("destinations.json", c.json);
    EXPECT_EQ(loadDestinations(), c.expected);
  }
}

TEST_F(DestinationsTest, NoFileOrNoRegularFileIsAnEmptyList) {
  const std::filesystem::path path = container() / "destinations.json";
  EXPECT_TRUE(loadDestinations().empty());
  std::filesystem::create_directory(path);
  EXPECT_TRUE(loadDestinations().empty());
  std::filesystem::remove(path);
  // A FIFO that nobody writes must not hold the reader up.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_TRUE(loadDestinations().empty());
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/dev/zero", path);
  EXPECT_TRUE(loadDestinations().empty());
}

TEST(AppGroupTest, TheTestBundleNamesNoGroupSoTheDefaultIsUsed) {
  EXPECT_EQ(appGroupIdentifier(), "com.mirnovask.quelm");
}

TEST_F(DestinationsTest, EntriesLieDirectlyInsideTheContainer) {
  const auto url = containerItemURL("Handoff");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(false), (container() / "Handoff").string());
  EXPECT_FALSE(url->hasDirectoryPath());
}

}  // namespace
}  // namespace quelm::container
