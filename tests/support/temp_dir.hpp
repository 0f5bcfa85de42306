// Test fixtures on real files.
#pragma once

#include <filesystem>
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
