// Files in Handoff/ that hold no request, each of which a host sets aside rather than shows
// or deletes: what quelm-host and the container app (both through the one inbox) are tested
// against.
#pragma once

#include <string>
#include <vector>

namespace quelm::testing {

struct HandoffFile {
  const char* name;
  std::string content;
};

inline std::vector<HandoffFile> filesThatAreNoRequest() {
  return {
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
      // What the schema forbids and an app would resolve against its own directory.
      {"paths-empty.json", R"({"id":"F0000000-0000-4000-8000-000000000000","paths":[],"date":1})"},
      {"a-path-empty.json",
       R"({"id":"F0000000-0000-4000-8000-000000000000","paths":["/a",""],"date":1})"},
      {"a-path-relative.json",
       R"({"id":"F0000000-0000-4000-8000-000000000000","paths":["/a","b/c"],"date":1})"},
      {"not-utf8.json",
       "{\"id\":\"F0000000-0000-4000-8000-000000000000\",\"paths\":[\"\xff\"],"
       "\"date\":1}"},
  };
}

}  // namespace quelm::testing
