#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_manager.hpp"
#include "support/temp_dir.hpp"

namespace quelm::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The test binary's bundle grants the one group "com.mirnovask.quelm".
TEST(GroupContainerTest, GivesTheDirectoryOfAGrantedGroupOnly) {
  TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
  const auto container = containerURLForSecurityApplicationGroupIdentifier("com.mirnovask.quelm");
  ASSERT_TRUE(container);
  EXPECT_EQ(container->path(false), dir.path().string() + "/group-containers/com.mirnovask.quelm/");
  EXPECT_TRUE(container->hasDirectoryPath());
  // The lookup creates nothing.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "group-containers"));

  for (const char* group : {"", ".", "..", "com.mirnovask", "COM.MIRNOVASK.QUELM",
                            "../com.mirnovask.quelm", "com.mirnovask.quelm/"}) {
    SCOPED_TRACE(group);
    EXPECT_FALSE(containerURLForSecurityApplicationGroupIdentifier(group));
  }
}

TEST(GroupContainerTest, FallsBackToHomeAsTheBaseDirectoryRulesSay) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  const std::string expected =
      dir.path().string() + "/.local/share/group-containers/com.mirnovask.quelm/";
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/data"}) {
    SCOPED_TRACE(xdg == nullptr ? "(unset)" : xdg);
    ScopedEnv xdgEnv("XDG_DATA_HOME", xdg);
    const auto container = containerURLForSecurityApplicationGroupIdentifier("com.mirnovask.quelm");
    ASSERT_TRUE(container);
    EXPECT_EQ(container->path(false), expected);
  }
  ScopedEnv noXDG("XDG_DATA_HOME", nullptr);
  ScopedEnv noHome("HOME", nullptr);
  EXPECT_FALSE(containerURLForSecurityApplicationGroupIdentifier("com.mirnovask.quelm"));
}

}  // namespace
}  // namespace quelm::platform
