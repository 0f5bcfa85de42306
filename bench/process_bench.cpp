// The extension process, started cold as the Finder starts it, beside a C++ program that
// does nothing, built with the same compiler and flags: what starting any such process
// costs.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "support.hpp"
#include "support/container_content.hpp"

extern char** environ;

namespace quelm::bench {
namespace {

constexpr std::size_t kDestinations = 10;
constexpr int kPeakMemoryRuns = 5;

// The first request that the Finder sends: the menu of two selected files.
constexpr std::string_view kMenuRequest =
    R"({"jsonrpc":"2.0","id":1,"method":"menuForMenuKind","params":{"menuKind":0,)"
    R"("selectedItemURLs":["file:///tmp/notes.txt","file:///tmp/Some%20file.pdf"]}})"
    "\n";

// One child with pipes on its standard input and output.
class Child {
 public:
  // Starts `program` with no arguments, this process's environment, and every signal at its
  // default action. With `measurePeakMemory`, the program runs under the peak memory
  // launcher, and peakResidentKiB() tells its peak resident memory once it has been waited
  // for.
  explicit Child(const char* program, bool measurePeakMemory = false) {
    int input[2];
    int output[2];
    int report[2] = {-1, -1};
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
    if (measurePeakMemory && pipe2(report, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    if (measurePeakMemory) posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const char* launcher = QUELM_PEAK_MEMORY_LAUNCHER;
    char* direct[] = {const_cast<char*>(program), nullptr};
    char* launched[] = {const_cast<char*>(launcher), const_cast<char*>(program), nullptr};
    char** argv = measurePeakMemory ? launched : direct;
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv, environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    output_ = output[0];
    if (measurePeakMemory) {
      close(report[1]);
      report_ = report[0];
    }
  }
  ~Child() {
    closeInput();
    if (output_ >= 0) close(output_);
    if (report_ >= 0) close(report_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  bool send(std::string_view bytes) { return writeAllFloor(input_, bytes); }

  // Reads until a "\n" has come, or the output ends.
  void readLine() {
    while (outputText_.find('\n') == std::string::npos && readSome()) {
    }
  }

  void closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // Reads the rest of the output and reaps the child; answers its status.
  int wait(rusage* usage) {
    while (readSome()) {
    }
    int status = 0;
    while (wait4(pid_, &status, 0, usage) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (report_ >= 0) {
      char text[32] = {};
      if (read(report_, text, sizeof text - 1) > 0) peakResidentKiB_ = std::atol(text);
    }
    return status;
  }

  long peakResidentKiB() const { return peakResidentKiB_; }

  const std::string& output() const { return outputText_; }

 private:
  bool readSome() {
    char buffer[65536];
    for (;;) {
      const ssize_t got = read(output_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      outputText_.append(buffer, static_cast<std::size_t>(got));
      return true;
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int report_ = -1;
  long peakResidentKiB_ = 0;
  bool reaped_ = false;
  std::string outputText_;
};

struct ExtensionRun {
  double seconds = 0;  // spawn to the answer, plus end of input to exit
  long residentKiB = 0;
  int status = -1;
  std::string answer;
};

// One run of the extension: the first menu, then the end of the input. The time is taken
// only when the extension is started straight from here.
ExtensionRun runExtension(bool measurePeakMemory = false) {
  ExtensionRun run;
  const auto start = Clock::now();
  Child child(QUELM_EXTENSION_EXECUTABLE, measurePeakMemory);
  if (!child.started() || !child.send(kMenuRequest)) return run;
  child.readLine();
  const auto answered = Clock::now();
  child.closeInput();
  rusage usage{};
  run.status = child.wait(&usage);
  const auto exited = Clock::now();
  run.seconds = secondsBetween(start, answered) + secondsBetween(answered, exited);
  run.residentKiB = child.peakResidentKiB();
  run.answer = child.output();
  return run;
}

struct TrivialRun {
  double seconds = 0;
  long residentKiB = 0;
  int status = -1;
};

TrivialRun runTrivialProgram(bool measurePeakMemory = false) {
  TrivialRun run;
  const auto start = Clock::now();
  Child child(QUELM_TRIVIAL_PROGRAM, measurePeakMemory);
  if (!child.started()) return run;
  child.closeInput();
  rusage usage{};
  run.status = child.wait(&usage);
  run.seconds = secondsBetween(start, Clock::now());
  run.residentKiB = child.peakResidentKiB();
  return run;
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

std::string formatMiB(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

void BM_ExtensionProcess(benchmark::State& state) {
  const std::string name = "extension process";
  const std::string memoryName = "extension process, peak RSS";
  BenchContainer container(QUELM_EXTENSION_APP_GROUP);
  container.write("heartbeat", testing::heartbeatAged(-3600));
  container.write("destinations.json", destinationsJSON(kDestinations));

  const ExtensionRun first = runExtension();
  if (first.status != 0 || occurrences(first.answer, "\"Move to ") != kDestinations) {
    failCase(state, name,
             "the extension did not answer the menu with its destinations (status " +
                 std::to_string(first.status) + ")");
    return;
  }
  if (runTrivialProgram().status != 0) {
    failCase(state, name, "the trivial program did not exit with 0");
    return;
  }
  for (int i = 0; i < kWarmUpRounds; ++i) {
    runExtension();
    runTrivialProgram();
  }

  // A child that fails ends the run after the iteration it failed in.
  bool childFailed = false;
  const auto timeChild = [&](const auto& child) {
    if (child.status != 0 && !childFailed) {
      childFailed = true;
      failCase(state, name, "a child did not exit with 0");
    }
    return child.seconds;
  };
  const auto [caseTimes, floorTimes] = timeInTurns(
      state, [&] { return timeChild(runExtension()); },
      [&] { return timeChild(runTrivialProgram()); });
  if (childFailed) return;
  reportRatio(state, name, caseTimes, floorTimes, 2.0,
              formatCount(kDestinations) + " destinations");

  // Peak memory, in runs of their own under the launcher.
  long peakKiB = 0;
  long trivialKiB = 0;
  for (int i = 0; i < kPeakMemoryRuns; ++i) {
    const ExtensionRun extension = runExtension(/*measurePeakMemory=*/true);
    const TrivialRun trivial = runTrivialProgram(/*measurePeakMemory=*/true);
    if (extension.status != 0 || extension.residentKiB <= 0 || trivial.residentKiB <= 0) {
      failCase(state, memoryName, "the peak memory launcher reported nothing");
      return;
    }
    peakKiB = std::max(peakKiB, extension.residentKiB);
    trivialKiB = std::max(trivialKiB, trivial.residentKiB);
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peakKiB);
  recordOutcome({memoryName, formatMiB(peakKiB), "-", std::nullopt,
                 "the trivial program: " + formatMiB(trivialKiB)});
}
BENCHMARK(BM_ExtensionProcess)->UseManualTime();

}  // namespace
}  // namespace quelm::bench
