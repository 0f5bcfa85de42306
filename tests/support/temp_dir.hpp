// Test fixtures on real files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace quelm::testing {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, replacing it; makes the parent directories.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
// The whole content of `path`; fails the test when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// The names of the entries of `directory` ("." and ".." left out). Throws
// std::filesystem::filesystem_error when it cannot be listed.
std::set<std::string> entriesOf(const std::filesystem::path& directory);

// Permission bits of `path` itself (not what a link points to), as lstat gives them; all
// bits set when there is nothing at `path`.
mode_t permissionsOf(const std::filesystem::path& path);

// Sets an environment variable for the life of the object, and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // null value unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadOld_;
};

}  // namespace quelm::testing

namespace quelm::testing {

// Runs `body` in a child process that permissions bind: as the user "nobody" (uid and gid
// 65534) when the test runs as root, and as the test's own user otherwise. `directory` is
// handed to that user first. Answers whether `body` returned true.
bool runBoundByPermissions(const std::filesystem::path& directory,
                           const std::function<bool()>& body);

}  // namespace quelm::testing
