// A shared container on real files for in-process tests. The test binary's bundle grants
// the group "com.mirnovask.quelm" and names no QuelmAppGroup, so with XDG_DATA_HOME in a
// temporary directory the container is <tmp>/group-containers/com.mirnovask.quelm/.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "support/temp_dir.hpp"

namespace quelm::testing {

class ContainerTest : public ::testing::Test {
 protected:
  ContainerTest()
      : xdg_("XDG_DATA_HOME", dir_.path().c_str()),
        container_(dir_.path() / "group-containers" / "com.mirnovask.quelm") {
    std::filesystem::create_directories(container_);
  }

  const std::filesystem::path& container() const { return container_; }
  void writeEntry(std::string_view name, std::string_view bytes) {
    writeFile(container_ / name, bytes);
  }

 private:
  TempDir dir_;
  ScopedEnv xdg_;
  std::filesystem::path container_;
};

}  // namespace quelm::testing
