// A request whose hand-off has returned survives a crash of the machine: the real extension
// writes it under strace, and its system calls show the order that the atomic write needs.
// Killing the process cannot show it, since the page cache survives a process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/extension_scene.hpp"

namespace quelm::testing::robustness {
namespace {

using tools::ExtensionProcess;

// One system call of the trace: its name and its whole line, as `strace -f -y` writes it
// ("1234 fsync(4</path/of/the/file>) = 0").
struct Call {
  std::string name;
  std::string line;
};

std::vector<Call> readTrace(const fs::path& path) {
  std::vector<Call> calls;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of("0123456789 ");
    const std::size_t paren = line.find('(', start);
    if (start == std::string::npos || paren == std::string::npos) continue;
    calls.push_back({line.substr(start, paren - start), line});
  }
  return calls;
}

bool isAnyOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

// The first argument of `call` is a descriptor of `path` (strace -y writes "N<path>").
bool isOn(const Call& call, const std::string& path) {
  const std::size_t open = call.line.find('(');
  const std::size_t decorated = call.line.find('<', open);
  const std::size_t comma = call.line.find_first_of(",)", open);
  return decorated < comma && call.line.compare(decorated, path.size() + 2, "<" + path + ">") == 0;
}

bool isWrite(const Call& call) {
  return isAnyOf(call.name, {"write", "pwrite64", "writev", "pwritev", "pwritev2"});
}
bool isFlush(const Call& call) { return isAnyOf(call.name, {"fsync", "fdatasync"}); }
bool isRename(const Call& call) { return isAnyOf(call.name, {"rename", "renameat", "renameat2"}); }

// The ASAN_OPTIONS of this process with the leak check off: it stops the process's threads
// with ptrace, which a traced process does not allow.
std::string withoutLeakCheck() {
  const char* options = getenv("ASAN_OPTIONS");
  return std::string(options != nullptr ? options : "") + ":detect_leaks=0";
}

// strace, when it is installed and may trace here.
std::optional<std::string> usableStrace() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
    if (!fs::exists(path)) continue;
    ExtensionProcess::Options options;
    options.arguments = {"-f", "-o", "/dev/null", "true"};
    options.captureStandardError = true;
    ExtensionProcess probe(path, options);
    if (probe.wait().success()) return path;
  }
  return std::nullopt;
}

TEST(DurabilityTest, ARequestIsFlushedRenamedIntoPlaceAndItsDirectoryFlushedAfter) {
  const std::optional<std::string> strace = usableStrace();
  if (!strace) GTEST_SKIP() << "strace is missing or may not trace here";

  TempDir xdg;
  const fs::path handoff = containerUnder(xdg.path()) / "Handoff";
  fs::create_directories(handoff);
  const fs::path trace = xdg.path() / "trace";
  ExtensionProcess::Options options = extensionOptions(xdg.path());
  options.environment.emplace_back("ASAN_OPTIONS", withoutLeakCheck());
  options.arguments = {"-f",
                       "-y",
                       "-qq",
                       "-o",
                       trace.string(),
                       "-e",
                       "trace=write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,"
                       "rename,renameat,renameat2",
                       grantedBundle().executable().string()};
  ExtensionProcess extension(*strace, options);
  const std::optional<tools::RpcResponse> response =
      roundTrip(extension, sortRequest(1, selectionOf({"/tmp/kept"})));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result, "null");
  EXPECT_EQ(extension.wait(), kSuccess);

  const HandoffContents written = readHandoff(handoff);
  ASSERT_EQ(written.requests.size(), 1u);
  const std::string directory = fs::canonical(handoff).string();
  const std::string name = written.requests[0].id.uuidString() + ".json";
  const std::vector<Call> calls = readTrace(trace);
  std::string shown;
  for (const Call& call : calls) shown += call.line.substr(0, 300) + "\n";
  SCOPED_TRACE("the trace:\n" + shown);

  // The rename that put the request in place, by a path or by a name in a directory, names
  // its temporary first.
  std::size_t rename = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& line = calls[i].line;
    if (isRename(calls[i]) && (line.find("/" + name + "\"") != std::string::npos ||
                               line.find("\"" + name + "\"") != std::string::npos)) {
      rename = i;
    }
  }
  ASSERT_LT(rename, calls.size()) << "no rename into " << name;
  const std::string& renameLine = calls[rename].line;
  const std::size_t quote = renameLine.find('"');
  const std::string source =
      renameLine.substr(quote + 1, renameLine.find('"', quote + 1) - quote - 1);
  const std::string temporary = directory + "/" + fs::path(source).filename().string();

  std::optional<std::size_t> lastWrite;
  std::optional<std::size_t> flushAfterWrite;
  for (std::size_t i = 0; i < rename; ++i) {
    if (!isOn(calls[i], temporary)) continue;
    if (isWrite(calls[i])) {
      lastWrite = i;
      flushAfterWrite.reset();
    } else if (isFlush(calls[i]) && lastWrite) {
      flushAfterWrite = i;
    }
  }
  EXPECT_TRUE(lastWrite) << "the temporary " << temporary << " is written before the rename";
  EXPECT_TRUE(flushAfterWrite)
      << "the temporary is flushed after its last write, before the rename";

  bool directoryFlushed = false;
  for (std::size_t i = rename + 1; i < calls.size(); ++i) {
    directoryFlushed = directoryFlushed || (isFlush(calls[i]) && isOn(calls[i], directory));
  }
  EXPECT_TRUE(directoryFlushed) << directory << " is flushed after the rename";
}

}  // namespace
}  // namespace quelm::testing::robustness
