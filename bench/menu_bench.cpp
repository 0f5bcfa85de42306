// The menu request, each case beside the cost that no implementation can avoid: the
// reads of the container's files and, when the list is read, parsing its bytes.

#include <simdjson.h>

#include <cstdio>
#include <string>

#include "extension/quelm_finder_extension.hpp"
#include "support.hpp"
#include "support/directory_watch.hpp"

namespace quelm::bench {
namespace {

using platform::FIFinderSync;
using platform::FIMenuKind;

constexpr const char* kHostRunning = "1 hour ahead";

// Page faults that the menu requests have taken in this process.
long menuPageFaults = 0;

// One menu request as the platform makes it, the answer dropped again: the tree that a
// request builds is part of its cost, and so is letting it go.
double timeMenuRequest(FIFinderSync& principal, FIMenuKind kind) {
  const long faults = minorPageFaults();
  const auto start = Clock::now();
  {
    std::optional<platform::NSMenu> menu = principal.menuForMenuKind(kind);
    benchmark::DoNotOptimize(menu);
  }
  const double seconds = secondsBetween(start, Clock::now());
  menuPageFaults += minorPageFaults() - faults;
  return seconds;
}

// The floor of a menu with the host running: open, fstat, read, close of the heartbeat and
// of destinations.json, and simdjson parsing the list's bytes with a parser kept warm.
class RunningMenuFloor {
 public:
  explicit RunningMenuFloor(const BenchContainer& container)
      : heartbeat_(container.entry("heartbeat").string()),
        destinations_(container.entry("destinations.json").string()) {}

  double time() {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(readFileFloor(heartbeat_.c_str(), heartbeatBytes_));
    const std::size_t size = readFileFloor(destinations_.c_str(), destinationBytes_);
    simdjson::dom::element root;
    const auto error = parser_.parse(destinationBytes_.data(), size, false).get(root);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(root);
    return secondsBetween(start, Clock::now());
  }

 private:
  std::string heartbeat_;
  std::string destinations_;
  std::string heartbeatBytes_;
  std::string destinationBytes_;
  simdjson::dom::parser parser_;
};

// The floor of the hint: open, fstat, read, close of the heartbeat alone.
class HeartbeatFloor {
 public:
  explicit HeartbeatFloor(const BenchContainer& container)
      : heartbeat_(container.entry("heartbeat").string()) {}

  double time() {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(readFileFloor(heartbeat_.c_str(), bytes_));
    return secondsBetween(start, Clock::now());
  }

 private:
  std::string heartbeat_;
  std::string bytes_;
};

// The number of items of the items menu, or -1 when the answer is no tree of the usual
// shape.
long itemsMenuSize(const std::optional<platform::NSMenu>& menu) {
  if (!menu || menu->items().size() != 1 || menu->items()[0].submenu() == nullptr) return -1;
  return static_cast<long>(menu->items()[0].submenu()->items().size());
}

// Runs the case and the floor once per iteration, in turn first, and reports the ratio of
// their medians.
template <typename Floor>
void measureMenu(benchmark::State& state, FIFinderSync& principal, Floor& floor,
                 const std::string& name, double maximumRatio) {
  for (int i = 0; i < kWarmUpRounds; ++i) {
    timeMenuRequest(principal, platform::FIMenuKindContextualMenuForItems);
    floor.time();
  }
  menuPageFaults = 0;
  const auto [caseTimes, floorTimes] = timeInTurns(
      state, [&] { return timeMenuRequest(principal, platform::FIMenuKindContextualMenuForItems); },
      [&] { return floor.time(); });
  const double faultsPerRequest =
      static_cast<double>(menuPageFaults) / static_cast<double>(caseTimes.size());
  state.counters["page_faults"] = faultsPerRequest;
  char faults[48];
  std::snprintf(faults, sizeof faults, "%.0f page faults a request", faultsPerRequest);
  reportRatio(state, name, caseTimes, floorTimes, maximumRatio, faults);
}

void BM_MenuRequest(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string name = "menu, " + formatCount(state.range(0)) + " destinations";
  BenchContainer container;
  container.write("heartbeat", heartbeatText(-3600));
  container.write("destinations.json", destinationsJSON(count));
  extension::QuelmFinderExtension extension;
  FIFinderSync& principal = extension;

  const long items = itemsMenuSize(principal.menuForMenuKind(0));
  if (items != static_cast<long>(count) + 2) {
    failCase(state, name,
             "the menu holds " + std::to_string(items) + " items, not " +
                 std::to_string(count + 2) + " (is the container found?)");
    return;
  }
  RunningMenuFloor floor(container);
  measureMenu(state, principal, floor, name, count <= 10 ? 1.3 : 2.0);
  state.SetComplexityN(state.range(0));
  state.SetLabel(std::string("heartbeat ") + kHostRunning);
}
// An empty list stands apart: the fit of the cost in the count needs counts above 0.
BENCHMARK(BM_MenuRequest)->Name("BM_MenuRequestEmptyList")->Arg(0)->UseManualTime();
BENCHMARK(BM_MenuRequest)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->UseManualTime()
    ->Complexity(benchmark::oAuto);

void BM_MenuRequestHeartbeatStale(benchmark::State& state) {
  const std::string name = "menu, heartbeat stale";
  BenchContainer container;
  container.write("heartbeat", heartbeatText(60));
  container.write("destinations.json", destinationsJSON(10));
  extension::QuelmFinderExtension extension;
  FIFinderSync& principal = extension;

  if (itemsMenuSize(principal.menuForMenuKind(0)) != 1) {
    failCase(state, name, "the menu is not the hint alone");
    return;
  }
  HeartbeatFloor floor(container);
  measureMenu(state, principal, floor, name, 1.2);
}
BENCHMARK(BM_MenuRequestHeartbeatStale)->UseManualTime();

// The floor of a menu kind that gets no menu: a call of a function that does nothing,
// made through a pointer that the compiler cannot see through, as the platform's call is.
[[gnu::noinline]] void emptyFunction(FIMenuKind kind) { benchmark::DoNotOptimize(kind); }
void (*volatile emptyFunctionPointer)(FIMenuKind) = &emptyFunction;

void BM_MenuRequestOtherKind(benchmark::State& state) {
  const std::string name = "menu kind 1 (not a menu of items)";
  // One call takes nanoseconds: each sample is a batch of calls.
  constexpr int kBatch = 1000;
  constexpr FIMenuKind kOtherKind = 1;
  BenchContainer container;
  container.write("heartbeat", heartbeatText(-3600));
  container.write("destinations.json", destinationsJSON(10));
  extension::QuelmFinderExtension extension;
  FIFinderSync& principal = extension;

  // Every event on the container from here on counts as touching it: an open, a read, a
  // change or a new entry.
  testing::DirectoryWatch watch(container.path(), IN_ALL_EVENTS);
  for (int i = 0; i < kBatch; ++i) {
    if (principal.menuForMenuKind(kOtherKind)) {
      failCase(state, name, "menu kind 1 got a menu");
      return;
    }
  }
  if (const auto& touched = watch.names(); !touched.empty()) {
    failCase(state, name, "menu kind 1 touched the container: " + *touched.begin());
    return;
  }

  Samples caseTimes;
  Samples floorTimes;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      std::optional<platform::NSMenu> menu = principal.menuForMenuKind(kOtherKind);
      benchmark::DoNotOptimize(menu);
    }
    const double caseSeconds = secondsBetween(start, Clock::now()) / kBatch;
    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) emptyFunctionPointer(kOtherKind);
    const double floorSeconds = secondsBetween(start, Clock::now()) / kBatch;
    state.SetIterationTime(caseSeconds * kBatch);
    caseTimes.add(caseSeconds);
    floorTimes.add(floorSeconds);
  }
  const auto& touched = watch.names();
  const double ratio = caseTimes.median() / floorTimes.median();
  state.counters["ratio"] = ratio;
  state.counters["entries_touched"] = static_cast<double>(touched.size());
  recordOutcome({name, formatRatio(ratio), "no file touched", touched.empty(),
                 "case " + formatDuration(caseTimes.median()) + ", floor " +
                     formatDuration(floorTimes.median()) + "; " + std::to_string(touched.size()) +
                     " entries of the container touched"});
}
BENCHMARK(BM_MenuRequestOtherKind)->UseManualTime();

}  // namespace
}  // namespace quelm::bench
