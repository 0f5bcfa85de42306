#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_manager.hpp"
#include "support/container_content.hpp"
#include "support/temp_dir.hpp"

namespace quelm::platform {
namespace {

using testing::Entry;
using testing::layOutEntry;
using testing::TempDir;
using testing::writeFile;

URL urlOf(const std::filesystem::path& path) {
  return URL::fileURL(path.string(), DirectoryHint::inferFromPath);
}

TEST(FileReadTest, ReadsRegularFilesWhole) {
  TempDir dir;
  const std::string big(1 << 20, 'x');
  writeFile(dir.path() / "big", big);
  writeFile(dir.path() / "empty", "");
  writeFile(dir.path() / "bom",
            "\xEF\xBB\xBF"
            "12");
  writeFile(dir.path() / "binary", std::string("a\0\xFF", 3));
  std::filesystem::create_symlink(dir.path() / "big", dir.path() / "link");

  EXPECT_EQ(dataWithContentsOfURL(urlOf(dir.path() / "big")), big);
  EXPECT_EQ(stringWithContentsOfURL(urlOf(dir.path() / "link")), big);
  EXPECT_EQ(stringWithContentsOfURL(urlOf(dir.path() / "empty")), "");
  // The text read drops a byte-order mark; the byte read keeps it.
  EXPECT_EQ(stringWithContentsOfURL(urlOf(dir.path() / "bom")), "12");
  EXPECT_EQ(dataWithContentsOfURL(urlOf(dir.path() / "bom")),
            "\xEF\xBB\xBF"
            "12");
  // Bytes that are not UTF-8 fail only the text read.
  EXPECT_EQ(dataWithContentsOfURL(urlOf(dir.path() / "binary")), std::string("a\0\xFF", 3));
  EXPECT_FALSE(stringWithContentsOfURL(urlOf(dir.path() / "binary")));
}

// None of these may block or run away: each fails at once.
TEST(FileReadTest, RefusesEverythingButRegularFiles) {
  TempDir dir;
  layOutEntry(dir.path() / "fifo", Entry::fifo);
  layOutEntry(dir.path() / "directory", Entry::directory);
  layOutEntry(dir.path() / "zero", Entry::devZero);
  layOutEntry(dir.path() / "dangling", Entry::danglingSymlink);
  layOutEntry(dir.path() / "socket", Entry::socket);
  std::filesystem::create_symlink(dir.path() / "fifo", dir.path() / "fifo-link");

  for (const char* name :
       {"fifo", "fifo-link", "directory", "zero", "dangling", "socket", "none"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(dataWithContentsOfURL(urlOf(dir.path() / name)));
    EXPECT_FALSE(stringWithContentsOfURL(urlOf(dir.path() / name)));
  }
  EXPECT_FALSE(dataWithContentsOfURL(urlOf("/dev/zero")));
}

// A NUL byte ends the path that open() sees: the read must not open the file before it.
TEST(FileReadTest, APathWithANulByteNamesNoFile) {
  TempDir dir;
  writeFile(dir.path() / "a", "text");
  const URL url = URL::fileURL((dir.path() / "a").string() + std::string("\0b", 2),
                               DirectoryHint::notDirectory);
  EXPECT_FALSE(dataWithContentsOfURL(url));
  EXPECT_FALSE(stringWithContentsOfURL(url));
}

}  // namespace
}  // namespace quelm::platform
