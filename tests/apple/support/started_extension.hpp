// A test that runs against the extension as the Finder starts it: NSExtensionMain has run,
// the group containers lie in a temporary directory of the test's own, and nothing is
// selected.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "shim/shim.hpp"
#include "support/finder.hpp"
#include "support/temp_dir.hpp"

namespace quelm::testing::apple {

class StartedExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char program[] = "quelm_apple_tests";
    char* argv[] = {program, nullptr};
    ASSERT_EQ(startExtension(1, argv), 0);
    setGroupContainersRoot(root_.path().string());
    setSelection(std::nullopt);
  }
  void TearDown() override { setGroupContainersRoot(""); }

  // The container of the group that the shipped Info dictionary names.
  std::filesystem::path container() const { return root_.path() / QUELM_APP_GROUP; }
  std::filesystem::path handoff() const { return container() / "Handoff"; }

  TempDir root_;
};

}  // namespace quelm::testing::apple
