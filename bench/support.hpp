// What the benchmarks share beside the tests' own fixtures (temporary directories, the
// private session bus, the directory watch): a shared container on real files, the content
// the host application would keep there, the samples of one case and its floor, and the
// outcomes that the closing table lists.
#pragma once

#include <sys/types.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_floor.hpp"
#include "support/temp_dir.hpp"

namespace quelm::bench {

// The shared container of `group` in a temporary XDG_DATA_HOME, which is set for the life
// of the object: <tmp>/group-containers/<group>/. The bench binary's own bundle grants
// "com.mirnovask.quelm", so in-process calls find this container.
class BenchContainer {
 public:
  explicit BenchContainer(std::string_view group = "com.mirnovask.quelm");

  const std::filesystem::path& dataHome() const { return home_.path(); }
  const std::filesystem::path& path() const { return container_; }
  std::filesystem::path entry(std::string_view name) const { return container_ / name; }
  // Writes `bytes` to the entry `name`, replacing it.
  void write(std::string_view name, std::string_view bytes) const;

 private:
  testing::TempDir home_;
  testing::ScopedEnv xdg_;
  std::filesystem::path container_;
};

// destinations.json with `count` destinations: 36-character ids, and names of 14 to 84
// characters in Latin, Japanese, Cyrillic and Greek letters, as people give them.
std::string destinationsJSON(std::size_t count);
// `count` distinct absolute paths of exactly 60 characters each.
std::vector<std::string> sixtyCharacterPaths(std::size_t count);

// Minor page faults that this process has taken so far.
long minorPageFaults();

// The time of one call of a case and of its floor, iteration by iteration.
class Samples {
 public:
  void add(double seconds) { seconds_.push_back(seconds); }
  std::size_t size() const { return seconds_.size(); }
  // The median; 0 when there is no sample.
  double median() const;

 private:
  std::vector<double> seconds_;
};

// Untimed rounds of a case and its floor before the timed ones, so that both start with the
// files in the page cache and the allocator, the parser and the bus warmed up.
constexpr int kWarmUpRounds = 3;

// The times that timeInTurns takes: one of the case and one of its floor per iteration.
struct TurnTimes {
  Samples caseTimes;
  Samples floorTimes;
};

// Runs `timeCase` and `timeFloor` once in each iteration of `state`, each answering the
// seconds it took, with the one that goes first changing from iteration to iteration so that
// neither always runs in the other's wake. `afterBoth` then runs, untimed. The iteration's
// manual time is the case's.
template <typename TimeCase, typename TimeFloor, typename AfterBoth>
TurnTimes timeInTurns(benchmark::State& state, TimeCase timeCase, TimeFloor timeFloor,
                      AfterBoth afterBoth) {
  TurnTimes times;
  bool caseFirst = true;
  for (auto _ : state) {
    double caseSeconds = 0;
    double floorSeconds = 0;
    if (caseFirst) {
      caseSeconds = timeCase();
      floorSeconds = timeFloor();
    } else {
      floorSeconds = timeFloor();
      caseSeconds = timeCase();
    }
    caseFirst = !caseFirst;
    afterBoth();
    state.SetIterationTime(caseSeconds);
    times.caseTimes.add(caseSeconds);
    times.floorTimes.add(floorSeconds);
  }
  return times;
}
template <typename TimeCase, typename TimeFloor>
TurnTimes timeInTurns(benchmark::State& state, TimeCase timeCase, TimeFloor timeFloor) {
  return timeInTurns(state, timeCase, timeFloor, [] {});
}

using Clock = std::chrono::steady_clock;
inline double secondsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// One line of the closing table. A ratio is the median time of the case over the median
// time of its floor, both taken in the same run, iteration by iteration.
struct Outcome {
  std::string name;         // the case, as the table shows it
  std::string value;        // the ratio ("1.08"), or what else the case measures
  std::string target;       // "<= 1.3", or what must hold
  std::optional<bool> met;  // absent: reported only
  std::string context;      // absolute times and notes
};

// Records `outcome` for the table; a later outcome of the same name replaces the earlier
// one (the benchmark library runs a case several times and reports the last run).
void recordOutcome(const Outcome& outcome);
const std::vector<Outcome>& outcomes();

// Sets the case's counters (case and floor medians in seconds, ratio), records the outcome
// with `maximumRatio` as its target, and answers the ratio.
double reportRatio(benchmark::State& state, const std::string& name, const Samples& caseTimes,
                   const Samples& floorTimes, double maximumRatio, std::string context = {});

// Ends the case with `message` and records it as missed.
void failCase(benchmark::State& state, const std::string& name, const std::string& message);

// "1.08".
std::string formatRatio(double ratio);
// "1.23 ms", "45.6 us", "789 ns".
std::string formatDuration(double seconds);
// 100000 as "100,000".
std::string formatCount(std::int64_t count);

}  // namespace quelm::bench
