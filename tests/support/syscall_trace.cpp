#include "support/syscall_trace.hpp"

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string_view>

namespace quelm::testing {
namespace {

bool isAnyOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

bool isWrite(const SystemCall& call) {
  return isAnyOf(call.name, {"write", "pwrite64", "writev", "pwritev", "pwritev2"});
}
bool isRename(const SystemCall& call) {
  return isAnyOf(call.name, {"rename", "renameat", "renameat2"});
}

}  // namespace

const char* const kAtomicWriteCalls =
    "trace=write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,fcntl,rename,renameat,"
    "renameat2";

std::optional<std::string> usableStrace() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
    if (!std::filesystem::exists(path)) continue;
    const std::string probe = std::string(path) + " -f -o /dev/null true >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return path;
  }
  return std::nullopt;
}

std::vector<SystemCall> readSystemCallTrace(const std::filesystem::path& trace) {
  std::vector<SystemCall> calls;
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of("0123456789 ");
    const std::size_t paren = line.find('(', start);
    if (start == std::string::npos || paren == std::string::npos) continue;
    calls.push_back({line.substr(start, paren - start), line});
  }
  return calls;
}

bool isOn(const SystemCall& call, const std::string& path) {
  const std::size_t open = call.line.find('(');
  const std::size_t decorated = call.line.find('<', open);
  const std::size_t comma = call.line.find_first_of(",)", open);
  return decorated < comma && call.line.compare(decorated, path.size() + 2, "<" + path + ">") == 0;
}

bool isFsync(const SystemCall& call) { return isAnyOf(call.name, {"fsync", "fdatasync"}); }

bool isFullFsync(const SystemCall& call) {
  return call.name == "fcntl" && call.line.find(">, 0x33 ") != std::string::npos;
}

AtomicWriteOrder atomicWriteOrder(const std::vector<SystemCall>& calls,
                                  const std::string& directory, const std::string& name,
                                  const std::function<bool(const SystemCall&)>& isFlush) {
  AtomicWriteOrder order;
  // The rename that put the file in place, by a path or by a name in a directory, names its
  // temporary first.
  std::size_t rename = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string& line = calls[i].line;
    if (isRename(calls[i]) && (line.find("/" + name + "\"") != std::string::npos ||
                               line.find("\"" + name + "\"") != std::string::npos)) {
      rename = i;
    }
  }
  if (rename == calls.size()) return order;
  const std::string& renameLine = calls[rename].line;
  const std::size_t quote = renameLine.find('"');
  const std::string source =
      renameLine.substr(quote + 1, renameLine.find('"', quote + 1) - quote - 1);
  order.temporary = directory + "/" + std::filesystem::path(source).filename().string();

  for (std::size_t i = 0; i < rename; ++i) {
    if (!isOn(calls[i], order.temporary)) continue;
    if (isWrite(calls[i])) {
      order.written = true;
      order.flushedAfterLastWrite = false;
    } else if (isFlush(calls[i]) && order.written) {
      order.flushedAfterLastWrite = true;
    }
  }
  for (std::size_t i = rename + 1; i < calls.size(); ++i) {
    if (isFlush(calls[i]) && isOn(calls[i], directory)) order.directoryFlushedAfterRename = true;
  }
  return order;
}

std::string shown(const std::vector<SystemCall>& calls) {
  std::string text;
  for (const SystemCall& call : calls) text += call.line.substr(0, 300) + "\n";
  return text;
}

}  // namespace quelm::testing
