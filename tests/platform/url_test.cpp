#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace quelm::platform {
namespace {

TEST(URLTest, FileURLFollowsTheDirectoryHint) {
  const URL root = URL::fileURL("/", DirectoryHint::inferFromPath);
  EXPECT_EQ(root.absoluteString(), "file:///");
  EXPECT_TRUE(root.hasDirectoryPath());
  EXPECT_FALSE(URL::fileURL("/tmp/a", DirectoryHint::inferFromPath).hasDirectoryPath());
  EXPECT_TRUE(URL::fileURL("/tmp/a/", DirectoryHint::inferFromPath).hasDirectoryPath());
  EXPECT_EQ(URL::fileURL("/tmp/a", DirectoryHint::isDirectory).path(false), "/tmp/a/");
  EXPECT_EQ(URL::fileURL("/tmp/a/", DirectoryHint::notDirectory).path(false), "/tmp/a");
  // A relative path names no file by itself: it is refused, never resolved against a guess.
  for (const char* relative : {"", "a", "./a", "../a"}) {
    EXPECT_THROW(URL::fileURL(relative, DirectoryHint::inferFromPath), std::invalid_argument)
        << relative;
  }
}

TEST(URLTest, AppendingJoinsWithOneSeparator) {
  const URL container = URL::fileURL("/data/group/", DirectoryHint::inferFromPath);
  const URL entry = container.appending("Handoff", DirectoryHint::inferFromPath);
  EXPECT_EQ(entry.path(false), "/data/group/Handoff");
  EXPECT_FALSE(entry.hasDirectoryPath());
  EXPECT_EQ(entry.appending("A.json", DirectoryHint::inferFromPath).path(false),
            "/data/group/Handoff/A.json");
  EXPECT_TRUE(container.appending("sub/", DirectoryHint::inferFromPath).hasDirectoryPath());
}

TEST(URLTest, PathsAreEncodedAndDecoded) {
  const URL url = URL::fileURL("/tmp/a b/Zürich%?#.txt", DirectoryHint::inferFromPath);
  EXPECT_EQ(url.path(false), "/tmp/a b/Zürich%?#.txt");
  EXPECT_EQ(url.path(true), "/tmp/a%20b/Z%C3%BCrich%25%3F%23.txt");
  EXPECT_EQ(url.absoluteString(), "file:///tmp/a%20b/Z%C3%BCrich%25%3F%23.txt");
  EXPECT_EQ(URL::parse(url.absoluteString()), url);
}

TEST(URLTest, ParseAcceptsOnlyAbsoluteFileURLs) {
  struct Case {
    const char* text;
    const char* path;  // null when the text is refused
  };
  const Case cases[] = {
      {"file:///tmp/a%20b.txt", "/tmp/a b.txt"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"FILE:///tmp/x", "/tmp/x"},
      {"file:///", "/"},
      {"file:///tmp/dir/", "/tmp/dir/"},
      {"file:///tmp/%e2%82%ac", "/tmp/€"},
      {"file://other/tmp/x", nullptr},
      {"file:tmp/x", nullptr},
      {"file://", nullptr},
      {"http:///tmp/x", nullptr},
      {"/tmp/x", nullptr},
      {"file:///tmp/%zz", nullptr},
      {"file:///tmp/%2", nullptr},
      {"file:///tmp/%00x", nullptr},
      {"file:///tmp/a b", nullptr},
      {"file:///tmp/x?query", nullptr},
      {"file:///tmp/x#fragment", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = URL::parse(c.text);
    if (c.path == nullptr) {
      EXPECT_FALSE(url.has_value());
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->path(false), c.path);
    }
  }
}

}  // namespace
}  // namespace quelm::platform
