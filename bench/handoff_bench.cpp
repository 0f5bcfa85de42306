// The hand-off, each case beside the system calls that no implementation can avoid: the
// durable atomic write of the request's bytes, and one signal on the session bus.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "container/handoff_request.hpp"
#include "platform/date.hpp"
#include "support.hpp"
#include "support/dbus_session.hpp"
#include "support/temp_dir.hpp"

namespace quelm::bench {
namespace {

constexpr const char* kDestinationID = "0000002A-51A3-4C2E-9B7D-00000000002A";

// The floor of a request file: create a temporary, write the bytes, fsync, close, rename
// it into place, fsync the directory.
double timeFloorWrite(const std::string& directory, const std::string& name,
                      std::string_view bytes) {
  constexpr const char* kTemporary = ".floor.tmp";
  const auto start = Clock::now();
  const int directoryFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int fd = openat(directoryFd, kTemporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  writeAllFloor(fd, bytes);
  fsync(fd);
  close(fd);
  renameat(directoryFd, kTemporary, directoryFd, name.c_str());
  fsync(directoryFd);
  close(directoryFd);
  return secondsBetween(start, Clock::now());
}

// Removes every entry of `directory` and flushes the directory, so that each round starts
// from an empty, clean directory.
void emptyDirectory(const std::string& directory) {
  const int directoryFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& name : testing::entriesOf(directory))
    unlinkat(directoryFd, name.c_str(), 0);
  fsync(directoryFd);
  close(directoryFd);
}

// Page faults that the timed writes have taken in this process.
long writePageFaults = 0;

// The selection is handed over as the extension's action hands it: a list that the action
// has just made for the request and gives to the write. Making it is the action's, outside
// the time.
double timeWriteHandoffRequest(const std::vector<std::string>& paths,
                               const std::optional<std::string>& destinationID) {
  std::vector<std::string> selection = paths;
  const long faults = minorPageFaults();
  const auto start = Clock::now();
  container::writeHandoffRequest(std::move(selection), destinationID);
  const double seconds = secondsBetween(start, Clock::now());
  writePageFaults += minorPageFaults() - faults;
  return seconds;
}

void BM_WriteHandoffRequest(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string name =
      "writeHandoffRequest, " + formatCount(state.range(0)) + (count == 1 ? " path" : " paths");
  BenchContainer container;
  const std::string directory = container.entry("Handoff").string();
  mkdir(directory.c_str(), 0700);
  const std::vector<std::string> paths = sixtyCharacterPaths(count);
  const std::optional<std::string> destinationID = kDestinationID;

  // The floor writes the bytes of the same request under a name of its own.
  const container::HandoffRequest request = container::makeHandoffRequest(
      paths, destinationID, platform::Date::now().timeIntervalSinceReferenceDate());
  const std::optional<platform::Data> bytes = container::encodeHandoffRequest(request);
  const std::string floorName = request.id.uuidString() + ".json";
  if (!bytes) {
    failCase(state, name, "the request cannot be encoded");
    return;
  }

  // The case must write one file of (nearly) the same size: only the date's digits differ.
  container::writeHandoffRequest(paths, destinationID);
  const auto written = testing::entriesOf(directory);
  struct stat status {};
  if (written.size() != 1 || stat((directory + "/" + *written.begin()).c_str(), &status) != 0 ||
      status.st_size < static_cast<off_t>(bytes->size()) - 8 ||
      status.st_size > static_cast<off_t>(bytes->size()) + 8) {
    failCase(state, name,
             "writeHandoffRequest did not write one request file of the expected size");
    return;
  }
  emptyDirectory(directory);

  for (int i = 0; i < kWarmUpRounds; ++i) {
    timeWriteHandoffRequest(paths, destinationID);
    timeFloorWrite(directory, floorName, *bytes);
    emptyDirectory(directory);
  }
  writePageFaults = 0;
  const auto [caseTimes, floorTimes] = timeInTurns(
      state, [&] { return timeWriteHandoffRequest(paths, destinationID); },
      [&] { return timeFloorWrite(directory, floorName, *bytes); },
      [&] { emptyDirectory(directory); });
  char faults[48];
  std::snprintf(faults, sizeof faults, "; %.0f page faults a request",
                static_cast<double>(writePageFaults) / static_cast<double>(caseTimes.size()));
  reportRatio(state, name, caseTimes, floorTimes, count <= 1000 ? 1.2 : 1.5,
              formatCount(static_cast<std::int64_t>(bytes->size())) + " bytes" + faults);
}
BENCHMARK(BM_WriteHandoffRequest)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();

constexpr const char* kSignalPath = "/com/mirnovask/quelm";
constexpr const char* kSignalInterface = "com.mirnovask.quelm";
constexpr const char* kSignalMember = "handoff";

// The floor of the notification: connect to the session bus, emit the same signal, flush,
// close.
double timeFloorSignal(const std::string& address) {
  const auto start = Clock::now();
  sd_bus* bus = nullptr;
  sd_bus_new(&bus);
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  sd_bus_start(bus);
  sd_bus_message* signal = nullptr;
  sd_bus_message_new_signal(bus, &signal, kSignalPath, kSignalInterface, kSignalMember);
  sd_bus_send(bus, signal, nullptr);
  sd_bus_message_unref(signal);
  sd_bus_flush(bus);
  sd_bus_close_unref(bus);
  return secondsBetween(start, Clock::now());
}

double timePostHandoffNotification() {
  const auto start = Clock::now();
  container::postHandoffNotification();
  return secondsBetween(start, Clock::now());
}

// True when a listener on `address` sees the hand-off signal that one post sends.
bool postIsDelivered(const std::string& address) {
  sd_bus* listener = nullptr;
  if (sd_bus_new(&listener) < 0) return false;
  bool seen = false;
  if (sd_bus_set_address(listener, address.c_str()) >= 0 &&
      sd_bus_set_bus_client(listener, 1) >= 0 && sd_bus_start(listener) >= 0 &&
      sd_bus_add_match(
          listener, nullptr,
          "type='signal',path='/com/mirnovask/quelm',interface='com.mirnovask.quelm',"
          "member='handoff'",
          [](sd_bus_message*, void* seenFlag, sd_bus_error*) {
            *static_cast<bool*>(seenFlag) = true;
            return 0;
          },
          &seen) >= 0) {
    container::postHandoffNotification();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!seen && Clock::now() < deadline) {
      if (sd_bus_process(listener, nullptr) > 0) continue;
      sd_bus_wait(listener, 100000);
    }
  }
  sd_bus_close_unref(listener);
  return seen;
}

void BM_PostHandoffNotification(benchmark::State& state) {
  const std::string name = "postHandoffNotification";
  std::optional<testing::DBusSession> bus;
  try {
    bus.emplace();
  } catch (const std::exception& failure) {
    failCase(state, name, failure.what());
    return;
  }
  const testing::ScopedEnv sessionBus("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str());
  if (!postIsDelivered(bus->address())) {
    failCase(state, name, "the hand-off signal did not arrive on the private bus");
    return;
  }
  for (int i = 0; i < kWarmUpRounds; ++i) {
    timePostHandoffNotification();
    timeFloorSignal(bus->address());
  }
  const auto [caseTimes, floorTimes] = timeInTurns(
      state, [] { return timePostHandoffNotification(); },
      [&] { return timeFloorSignal(bus->address()); });
  reportRatio(state, name, caseTimes, floorTimes, 1.5, "private dbus-daemon");
}
BENCHMARK(BM_PostHandoffNotification)->UseManualTime();

}  // namespace
}  // namespace quelm::bench
