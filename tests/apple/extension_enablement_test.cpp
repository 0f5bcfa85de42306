// The container app's enablement check (tools/apple/extension_enablement.mm) over the
// stand-in of FIFinderSyncController's two class methods: with the extension on, it only
// says so; with it off, it says what the user must do and opens System Settings, once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apple/extension_enablement.hpp"
#include "shim/shim.hpp"

namespace quelm::testing::apple {
namespace {

class ExtensionEnablementTest : public ::testing::Test {
 protected:
  // The other tests run with the extension on, as the user left it.
  void TearDown() override { setExtensionEnabled(true); }
};

TEST_F(ExtensionEnablementTest, OpensSystemSettingsOnlyWhenTheExtensionIsOff) {
  struct Case {
    const char* name;
    bool enabled;
    std::string said;
    int opened;  // times System Settings was opened
  };
  const Case cases[] = {
      {"on", true, "the Finder extension is enabled", 0},
      {"off", false,
       "the Finder extension is not enabled, so the Finder shows no Quelm menu: opening System "
       "Settings, where you turn it on",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setExtensionEnabled(c.enabled);
    std::vector<std::string> log;
    EXPECT_EQ(
        host_app::offerToEnableExtension([&log](const std::string& line) { log.push_back(line); }),
        c.enabled);
    EXPECT_EQ(log, std::vector<std::string>{c.said});
    EXPECT_EQ(timesExtensionManagementInterfaceShown(), c.opened);
  }
}

}  // namespace
}  // namespace quelm::testing::apple
