#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "platform/file_manager.hpp"
#include "support/temp_dir.hpp"

namespace quelm::platform {
namespace {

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
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "directory");
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero");
  std::filesystem::create_symlink(fifo, dir.path() / "fifo-link");
  std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "dangling");

  const auto socketPath = dir.path() / "socket";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
  socketPath.string().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  for (const char* name :
       {"fifo", "fifo-link", "directory", "zero", "dangling", "socket", "none"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(dataWithContentsOfURL(urlOf(dir.path() / name)));
    EXPECT_FALSE(stringWithContentsOfURL(urlOf(dir.path() / name)));
  }
  EXPECT_FALSE(dataWithContentsOfURL(urlOf("/dev/zero")));
  close(listener);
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
