// One huge request line, and the extension's memory after it: what the line took goes back
// once it is answered, so that one large selection does not leave the process large for the
// rest of its life.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "support/extension_scene.hpp"

namespace quelm::testing::robustness {
namespace {

// The resident size of process `pid` in KiB, as /proc/PID/status gives it (VmRSS).
std::size_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  ADD_FAILURE() << "no VmRSS for process " << pid;
  return 0;
}

// A menu request whose selection makes the line about `bytes` long: files of 1 MiB paths.
std::string hugeMenuRequest(std::int64_t id, std::size_t bytes) {
  const std::string directory = "/tmp/" + std::string(std::size_t{1} << 20, 'd') + "/";
  std::string selection = "[";
  for (std::size_t file = 0; selection.size() < bytes; ++file) {
    if (file > 0) selection += ",";
    selection += "\"file://" + directory + std::to_string(file) + "\"";
  }
  selection += "]";
  return rpcRequest(std::to_string(id), "menuForMenuKind",
                    R"({"menuKind":0,"selectedItemURLs":)" + selection + "}");
}

TEST(HugeLineMemoryTest, WhatA48MBLineTookGoesBackOnceItIsAnswered) {
  TempDir xdg;
  tools::ExtensionProcess::Options options = extensionOptions(xdg.path());
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory back for a while to catch late uses of it; here what
  // is freed is to go back at once, as it does without the sanitizer.
  const char* inherited = getenv("ASAN_OPTIONS");
  std::string sanitizerOptions = inherited != nullptr ? inherited : "";
  if (!sanitizerOptions.empty()) sanitizerOptions += ":";
  options.environment.emplace_back("ASAN_OPTIONS", sanitizerOptions + "quarantine_size_mb=0");
#endif
  tools::ExtensionProcess extension(grantedBundle().executable(), options);
  // Started, and each path of a request run once, so that what stays for good is there.
  ASSERT_TRUE(menuIn(roundTrip(extension, menuRequest(1))));
  const std::size_t before = residentKiB(extension.pid());

  const std::string huge = hugeMenuRequest(2, std::size_t{48} << 20);
  EXPECT_EQ(menuIn(roundTrip(extension, huge)), hintMenu()) << "the huge line is served";
  // The line, its reading and its parse took well over a hundred MiB; a few MiB of what the
  // allocator keeps may stay.
  const std::size_t after = residentKiB(extension.pid());
  EXPECT_LT(after, before + 16 * 1024)
      << "resident " << before << " KiB before the huge line, " << after << " KiB after it";

  EXPECT_EQ(menuIn(roundTrip(extension, menuRequest(3))), hintMenu()) << "serving goes on";
  EXPECT_EQ(extension.wait(), kSuccess);
}

}  // namespace
}  // namespace quelm::testing::robustness
