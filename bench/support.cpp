#include "support.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "container/shared_destination.hpp"

namespace quelm::bench {

namespace {

void writeWholeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<Outcome>& outcomeList() {
  static std::vector<Outcome> list;
  return list;
}

}  // namespace

BenchContainer::BenchContainer(std::string_view group)
    : xdg_("XDG_DATA_HOME", home_.path().c_str()),
      container_(home_.path() / "group-containers" / group) {
  std::filesystem::create_directories(container_);
}

void BenchContainer::write(std::string_view name, std::string_view bytes) const {
  writeWholeFile(entry(name), bytes);
}

std::string destinationsJSON(std::size_t count) {
  // Names as people give them: short and middling ones in several scripts, now and then a
  // long one, each with the destination's number in it so that no two are alike. From 14 to
  // 84 characters; a list of 100,000 answers a menu of about 16 MB.
  struct Pattern {
    std::string_view before;
    std::string_view after;
  };
  static constexpr Pattern kPatterns[] = {
      {"Destination n\u00famero ", " \u2014 archive"},
      {"Archive ", ""},
      {"\u30d7\u30ed\u30b8\u30a7\u30af\u30c8\u8cc7\u6599\u30fb2024\u5e74\u5ea6 ", ""},
      {"\u0414\u043e\u043a\u0443\u043c\u0435\u043d\u0442\u044b "
       "\u043a\u043b\u0438\u0435\u043d\u0442\u0430 ",
       ""},
      {"Photos 2024 \u2014 Familie M\u00fcller ", ""},
      {"Invoices ", ""},
      {"\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac "
       "\u03ad\u03b3\u03b3\u03c1\u03b1\u03c6\u03b1 ",
       ""},
      {"\u65e5\u672c\u8a9e\u306e\u66f8\u985e \u7b2c", "\u53f7"},
      {"Client work \u2014 St\u00e5hlberg & S\u00f8n, G\u00f6teborg ", ""},
      {"Shared with the whole team \u2014 quarterly reports, drafts and the final versions ", ""},
  };
  std::vector<container::SharedDestination> destinations;
  destinations.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08zX-51A3-4C2E-9B7D-%012zX", i * 2654435761u % 0xFFFFFFFFu, i);
    char number[24];
    std::snprintf(number, sizeof number, "%06zu", i);
    const Pattern& pattern = kPatterns[i % std::size(kPatterns)];
    std::string name(pattern.before);
    name += number;
    name += pattern.after;
    destinations.push_back({id, std::move(name)});
  }
  const auto json = container::encodeDestinations(destinations);
  if (!json) throw std::runtime_error("cannot encode the destinations");
  return *json;
}

std::vector<std::string> sixtyCharacterPaths(std::size_t count) {
  std::vector<std::string> paths;
  paths.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string path = "/Users/someone/Documents/Projects/Inbox/scan-" + std::to_string(i);
    path += '-';
    while (path.size() < 56) path += static_cast<char>('a' + path.size() % 26);
    path += ".pdf";
    paths.push_back(std::move(path));
  }
  return paths;
}

long minorPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double Samples::median() const {
  if (seconds_.empty()) return 0;
  std::vector<double> sorted = seconds_;
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  return *middle;
}

void recordOutcome(const Outcome& outcome) {
  auto& list = outcomeList();
  for (Outcome& existing : list) {
    if (existing.name == outcome.name) {
      existing = outcome;
      return;
    }
  }
  list.push_back(outcome);
}

const std::vector<Outcome>& outcomes() { return outcomeList(); }

double reportRatio(benchmark::State& state, const std::string& name, const Samples& caseTimes,
                   const Samples& floorTimes, double maximumRatio, std::string context) {
  const double caseMedian = caseTimes.median();
  const double floorMedian = floorTimes.median();
  const double ratio = floorMedian > 0 ? caseMedian / floorMedian : 0;
  state.counters["case_s"] = caseMedian;
  state.counters["floor_s"] = floorMedian;
  state.counters["ratio"] = ratio;
  std::string text =
      "case " + formatDuration(caseMedian) + ", floor " + formatDuration(floorMedian);
  if (!context.empty()) text += "; " + context;
  recordOutcome({name, formatRatio(ratio), "<= " + formatRatio(maximumRatio).substr(0, 3),
                 ratio <= maximumRatio, text});
  return ratio;
}

void failCase(benchmark::State& state, const std::string& name, const std::string& message) {
  state.SkipWithError(message.c_str());
  recordOutcome({name, "-", "runs", false, "error: " + message});
}

std::string formatRatio(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ratio);
  return text;
}

std::string formatDuration(double seconds) {
  char text[32];
  if (seconds >= 1e-3) {
    std::snprintf(text, sizeof text, "%.3g ms", seconds * 1e3);
  } else if (seconds >= 1e-6) {
    std::snprintf(text, sizeof text, "%.3g us", seconds * 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.3g ns", seconds * 1e9);
  }
  return text;
}

std::string formatCount(std::int64_t count) {
  std::string digits = std::to_string(count);
  for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<std::size_t>(i), ",");
  }
  return digits;
}

}  // namespace quelm::bench
