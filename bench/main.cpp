// Runs the benchmarks and closes with one table: each case's ratio to its floor, the
// target, whether it was met, and the absolute times as context.
//
//   quelm_bench [--table-only] [benchmark options]
//
// --table-only prints the table alone; the benchmark library's own report goes nowhere
// (it can still be written to a file with --benchmark_out).

#include <signal.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support.hpp"

namespace quelm::bench {
namespace {

std::string complexityName(benchmark::BigO complexity) {
  switch (complexity) {
    case benchmark::o1:
      return "O(1)";
    case benchmark::oN:
      return "O(N)";
    case benchmark::oNSquared:
      return "O(N^2)";
    case benchmark::oNCubed:
      return "O(N^3)";
    case benchmark::oLogN:
      return "O(log N)";
    case benchmark::oNLogN:
      return "O(N log N)";
    default:
      return "?";
  }
}

// Passes the library's report on (unless quiet) and keeps the fitted complexity of each
// family of cases.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  explicit TableReporter(bool quiet) : quiet_(quiet) {}

  bool ReportContext(const Context& context) override {
    return quiet_ || ConsoleReporter::ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "BigO") {
        fitted_[run.run_name.function_name] = run.complexity;
      }
    }
    if (!quiet_) ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    if (!quiet_) ConsoleReporter::Finalize();
  }

  const std::map<std::string, benchmark::BigO>& fitted() const { return fitted_; }

 private:
  bool quiet_;
  std::map<std::string, benchmark::BigO> fitted_;
};

void printTable(const std::vector<Outcome>& rows) {
  std::size_t nameWidth = 4;
  std::size_t valueWidth = 5;
  std::size_t targetWidth = 6;
  for (const Outcome& row : rows) {
    nameWidth = std::max(nameWidth, row.name.size());
    valueWidth = std::max(valueWidth, row.value.size());
    targetWidth = std::max(targetWidth, row.target.size());
  }
  const auto line = [&](const std::string& name, const std::string& value,
                        const std::string& target, const std::string& result,
                        const std::string& context) {
    std::printf("%-*s  %-*s  %-*s  %-6s  %s\n", static_cast<int>(nameWidth), name.c_str(),
                static_cast<int>(valueWidth), value.c_str(), static_cast<int>(targetWidth),
                target.c_str(), result.c_str(), context.c_str());
  };
  std::printf("\n");
  line("case", "ratio", "target", "result", "context (absolute times vary with the machine)");
  line(std::string(nameWidth, '-'), std::string(valueWidth, '-'), std::string(targetWidth, '-'),
       "------", "-------");
  for (const Outcome& row : rows) {
    line(row.name, row.value, row.target, !row.met ? "-" : *row.met ? "pass" : "MISS", row.context);
  }
}

}  // namespace
}  // namespace quelm::bench

int main(int argc, char** argv) {
  // A child that goes away must not take the benchmark with it.
  signal(SIGPIPE, SIG_IGN);
  bool tableOnly = false;
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--table-only") == 0) {
      tableOnly = true;
    } else {
      arguments.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;

  quelm::bench::TableReporter reporter(tableOnly);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::vector<quelm::bench::Outcome> rows = quelm::bench::outcomes();
  if (const auto fit = reporter.fitted().find("BM_MenuOverProtocol");
      fit != reporter.fitted().end()) {
    // The fit goes right after the last menu case that it was made from.
    auto at = rows.begin();
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      if (it->name.ends_with(" destinations")) at = it + 1;
    }
    rows.insert(at,
                {"menu over the protocol, cost in the count (fitted)",
                 quelm::bench::complexityName(fit->second), "O(N)", fit->second == benchmark::oN,
                 "Google Benchmark's fit over 10 to 100,000 destinations"});
  }
  quelm::bench::printTable(rows);
  benchmark::Shutdown();

  // A missed target is the table's to show; only a case that could not run fails the run.
  for (const auto& row : rows) {
    if (row.context.starts_with("error: ")) return 1;
  }
  return 0;
}
