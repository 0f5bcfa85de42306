// The menu request, each case beside the cost that no implementation can avoid. Over the
// protocol, as the Finder meets it: the extension process answering menuForMenuKind on its
// pipe, beside a process that parses the request, reads the same two files, walks the list
// and writes the same bytes, plainly. In the process: the hint of a stale heartbeat, beside
// the heartbeat's read.

#include <sched.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "extension/quelm_finder_extension.hpp"
#include "support.hpp"
#include "support/container_content.hpp"
#include "support/extension_process.hpp"

namespace quelm::bench {
namespace {

// The Finder's menu request for two selected files; each round sends the same line, so the
// answers are the same bytes every time.
constexpr std::string_view kMenuRequest =
    R"({"jsonrpc":"2.0","id":1,"method":"menuForMenuKind","params":{"menuKind":0,)"
    R"("selectedItemURLs":["file:///tmp/notes.txt","file:///tmp/Some%20file.pdf"]}})";

// Names with each byte that a title's escaping treats apart: '"', '\\', the control
// characters with escapes of their own and one without, and a solidus, which stays.
constexpr std::string_view kNamesToEscape =
    R"([{"id":"1","name":"\"Quoted\" \\ back\b\f\n\r\t\u0001 a/b"},{"id":"2","name":"Ünï"}])";

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Minor page faults that process `pid` has taken so far; -1 when they cannot be read.
long minorPageFaultsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the 3rd, minflt the 10th.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::size_t at = close + 2;
  for (int field = 3; field < 10; ++field) {
    at = text.find(' ', at);
    if (at == std::string::npos) return -1;
    ++at;
  }
  return std::atol(text.c_str() + at);
}

// Keeps the calling thread, and every process that it starts meanwhile, on the one CPU that
// it runs on, until the scope ends. Left to the scheduler, a short process such as the floor
// tends to be woken on the CPU of the process that wrote to it, and a longer one on another
// CPU, where it meets the request and leaves its answer in another cache: the ratio then
// measures where each process was put as much as what it does. On one CPU both meet the
// same placement, and a round trip costs what the two processes do.
class OnOneCPU {
 public:
  OnOneCPU() {
    const int cpu = sched_getcpu();
    if (cpu < 0 || sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnOneCPU() {
    if (pinned_) sched_setaffinity(0, sizeof allowed_, &allowed_);
  }
  OnOneCPU(const OnOneCPU&) = delete;
  OnOneCPU& operator=(const OnOneCPU&) = delete;

 private:
  cpu_set_t allowed_;
  bool pinned_ = false;
};

// One request on `process` and its answer line, timed from the first byte sent to the
// answer's "\n".
double timeRequest(tools::ExtensionProcess& process) {
  const auto start = Clock::now();
  std::optional<std::string> answer = process.request(kMenuRequest);
  const double seconds = secondsBetween(start, Clock::now());
  benchmark::DoNotOptimize(answer);
  return answer ? seconds : -1;
}

void BM_MenuOverProtocol(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string name = "menu over the protocol, " + formatCount(state.range(0)) +
                           (count == 1 ? " destination" : " destinations");
  const double maximumRatio = 1.3;
  BenchContainer container(QUELM_EXTENSION_APP_GROUP);
  container.write("heartbeat", testing::heartbeatAged(-3600));  // an hour ahead: fresh all run long
  container.write("destinations.json", destinationsJSON(count));

  const OnOneCPU onOneCPU;
  try {
    tools::ExtensionProcess extension(QUELM_EXTENSION_EXECUTABLE);
    const std::optional<std::string> answer = extension.request(kMenuRequest);
    if (!answer || occurrences(*answer, "\"Move to ") != count) {
      failCase(state, name, "the extension did not answer the menu with its destinations");
      return;
    }
    tools::ExtensionProcess::Options floorOptions;
    floorOptions.arguments = {container.path().string()};
    tools::ExtensionProcess floor(QUELM_MENU_FLOOR_PROCESS, floorOptions);
    // The floor writes what the extension writes, byte for byte: for this list, and for names
    // that hold every kind of byte that the escaper treats apart.
    container.write("destinations.json", kNamesToEscape);
    const std::optional<std::string> escaped = extension.request(kMenuRequest);
    const bool escapedAlike = escaped && floor.request(kMenuRequest) == escaped;
    container.write("destinations.json", destinationsJSON(count));
    if (!escapedAlike || floor.request(kMenuRequest) != answer) {
      failCase(state, name, "the floor process did not answer the same bytes as the extension");
      return;
    }

    for (int i = 0; i < kWarmUpRounds; ++i) {
      timeRequest(extension);
      timeRequest(floor);
    }
    bool lost = false;
    const auto checked = [&](double seconds) {
      lost = lost || seconds < 0;
      return seconds;
    };
    const long faultsBefore = minorPageFaultsOf(extension.pid());
    const auto [caseTimes, floorTimes] = timeInTurns(
        state, [&] { return checked(timeRequest(extension)); },
        [&] { return checked(timeRequest(floor)); });
    const long faults = minorPageFaultsOf(extension.pid()) - faultsBefore;
    if (lost) {
      failCase(state, name, "a process stopped answering");
      return;
    }
    const double faultsPerRequest =
        static_cast<double>(faults) / static_cast<double>(caseTimes.size());
    state.counters["page_faults"] = faultsPerRequest;
    char context[96];
    std::snprintf(context, sizeof context, "%s answer; %.0f page faults a request in the extension",
                  formatCount(static_cast<std::int64_t>(answer->size() + 1)).c_str(),
                  faultsPerRequest);
    reportRatio(state, name, caseTimes, floorTimes, maximumRatio, context);
    state.SetComplexityN(state.range(0));
  } catch (const tools::ProcessError& error) {
    failCase(state, name, error.what());
  }
}
BENCHMARK(BM_MenuOverProtocol)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(100000)
    // Long enough for several rounds of the largest list, whose answer is megabytes.
    ->MinTime(2.0)
    ->UseManualTime()
    ->Complexity(benchmark::oAuto);

// The floor of the hint: open, fstat, read, close of the heartbeat alone.
double timeHeartbeatFloor(const std::string& heartbeat, std::string& bytes) {
  const auto start = Clock::now();
  benchmark::DoNotOptimize(readFileFloor(heartbeat.c_str(), bytes));
  return secondsBetween(start, Clock::now());
}

// One menu request as the platform makes it in the process, the answer dropped again: the
// tree that a request builds is part of its cost, and so is letting it go.
double timeMenuRequest(platform::FIFinderSync& principal) {
  const auto start = Clock::now();
  {
    std::optional<platform::NSMenu> menu =
        principal.menuForMenuKind(platform::FIMenuKindContextualMenuForItems);
    benchmark::DoNotOptimize(menu);
  }
  return secondsBetween(start, Clock::now());
}

void BM_MenuRequestHeartbeatStale(benchmark::State& state) {
  const std::string name = "menu, heartbeat stale";
  BenchContainer container;
  container.write("heartbeat", testing::heartbeatAged(60));
  container.write("destinations.json", destinationsJSON(10));
  extension::QuelmFinderExtension extension;
  platform::FIFinderSync& principal = extension;

  const std::optional<platform::NSMenu> hint = principal.menuForMenuKind(0);
  if (!hint || hint->items().size() != 1 || hint->items()[0].submenu() == nullptr ||
      hint->items()[0].submenu()->items().size() != 1) {
    failCase(state, name, "the menu is not the hint alone");
    return;
  }
  const std::string heartbeat = container.entry("heartbeat").string();
  std::string bytes;
  for (int i = 0; i < kWarmUpRounds; ++i) {
    timeMenuRequest(principal);
    timeHeartbeatFloor(heartbeat, bytes);
  }
  const long faultsBefore = minorPageFaults();
  const auto [caseTimes, floorTimes] = timeInTurns(
      state, [&] { return timeMenuRequest(principal); },
      [&] { return timeHeartbeatFloor(heartbeat, bytes); });
  char faults[48];
  std::snprintf(faults, sizeof faults, "%.0f page faults a round",
                static_cast<double>(minorPageFaults() - faultsBefore) /
                    static_cast<double>(caseTimes.size()));
  reportRatio(state, name, caseTimes, floorTimes, 1.2, faults);
}
BENCHMARK(BM_MenuRequestHeartbeatStale)->UseManualTime();

}  // namespace
}  // namespace quelm::bench
