// The host kit through its C interface, as an app links it, on real files in a temporary
// container.
#include "quelm/host_kit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "host_kit/journal.hpp"
#include "support/temp_dir.hpp"

namespace quelm::testing {
namespace {

namespace fs = std::filesystem;

std::string request(const std::string& id, double date, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","paths":["\/a b","\/c"],"date":)" + std::to_string(date) + extra +
         "}";
}

constexpr const char* kFirst = "A0000000-0000-4000-8000-000000000001";
constexpr const char* kSecond = "A0000000-0000-4000-8000-000000000002";

// A container in a temporary directory, and the lines a host reports.
class HostKitTest : public ::testing::Test {
 protected:
  HostKitTest() : container_(dir_.path() / "container") { fs::create_directories(handoff()); }
  ~HostKitTest() override { quelm_host_close(host_); }

  fs::path handoff() const { return container_ / "Handoff"; }
  void put(const std::string& id, double date, const std::string& extra = "") {
    writeFile(handoff() / (id + ".json"), request(id, date, extra));
  }

  quelm_host* open() {
    quelm_host_close(host_);
    host_ = nullptr;
    const quelm_status status =
        quelm_host_open(container_.c_str(), &HostKitTest::report, this, &host_);
    EXPECT_EQ(status, QUELM_OK) << quelm_host_error(host_);
    return host_;
  }
  void close() {
    quelm_host_close(host_);
    host_ = nullptr;
  }

  // The ids that next_request gives until none waits, each reported handled unless
  // `handle` is false, with whether it came redelivered.
  std::vector<std::pair<std::string, bool>> takeAll(bool handle = true) {
    std::vector<std::pair<std::string, bool>> ids;
    quelm_request* r = nullptr;
    quelm_status status;
    while ((status = quelm_host_next_request(host_, &r)) == QUELM_OK) {
      ids.emplace_back(quelm_request_id(r), quelm_request_redelivered(r));
      if (handle) {
        EXPECT_EQ(quelm_host_request_handled(host_, r), QUELM_OK);
      }
      quelm_request_free(r);
    }
    EXPECT_EQ(status, QUELM_NO_REQUEST) << quelm_host_error(host_);
    return ids;
  }

  static void report(void* context, const char* line) {
    static_cast<HostKitTest*>(context)->reports_.emplace_back(line);
  }

  TempDir dir_;
  fs::path container_;
  quelm_host* host_ = nullptr;
  std::vector<std::string> reports_;
};

using Taken = std::vector<std::pair<std::string, bool>>;

TEST_F(HostKitTest, RequestsComeOldestFirstWithTheirDestinationAndGoOnceHandled) {
  ASSERT_TRUE(open());
  char archive[37];
  ASSERT_EQ(quelm_destination_id("Archive", 0, archive), QUELM_OK);
  EXPECT_STREQ(archive, "23B43B95-0D5F-50FE-8B8A-DD28FE2F41E1");
  const quelm_destination list[] = {{archive, "Archive"}};
  ASSERT_EQ(quelm_host_write_destinations(host_, list, 1), QUELM_OK);
  EXPECT_TRUE(quelm_host_destinations_are_derived(host_));
  put(kSecond, 20);
  put(kFirst, 10, std::string(R"(,"destinationID":")") + archive + "\"");
  size_t waiting = 0;
  ASSERT_EQ(quelm_host_count_waiting(host_, &waiting), QUELM_OK);
  EXPECT_EQ(waiting, 2u);

  quelm_request* r = nullptr;
  ASSERT_EQ(quelm_host_next_request(host_, &r), QUELM_OK);
  EXPECT_STREQ(quelm_request_id(r), kFirst);
  EXPECT_EQ(quelm_request_file(r), std::string(kFirst) + ".json");
  ASSERT_EQ(quelm_request_path_count(r), 2u);
  EXPECT_STREQ(quelm_request_path(r, 0), "/a b");
  EXPECT_STREQ(quelm_request_path(r, 1), "/c");
  EXPECT_EQ(quelm_request_path(r, 2), nullptr);
  EXPECT_STREQ(quelm_request_destination_id(r), archive);
  EXPECT_STREQ(quelm_request_destination_name(r), "Archive");
  EXPECT_EQ(quelm_request_date(r), 10);
  EXPECT_FALSE(quelm_request_redelivered(r));
  EXPECT_EQ(
      std::string(quelm_request_description(r)).find(std::string(kFirst) + ": move to \"Archive\""),
      0u);
  EXPECT_EQ(quelm_host_request_handled(host_, r), QUELM_OK);
  quelm_request_free(r);
  EXPECT_FALSE(fs::exists(handoff() / (std::string(kFirst) + ".json")));
  EXPECT_EQ(takeAll(), (Taken{{kSecond, false}}));
  EXPECT_EQ(takeAll(), Taken{});
}

TEST_F(HostKitTest, ASecondHostIsRefusedAndNamesTheFirst) {
  ASSERT_TRUE(open());
  quelm_host* second = nullptr;
  EXPECT_EQ(quelm_host_open(container_.c_str(), nullptr, nullptr, &second), QUELM_ERROR_BUSY);
  EXPECT_NE(std::string(quelm_host_error(second)).find("pid " + std::to_string(getpid())),
            std::string::npos)
      << quelm_host_error(second);
  // A handle whose open failed writes nothing.
  EXPECT_NE(quelm_host_write_heartbeat(second), QUELM_OK);
  EXPECT_FALSE(fs::exists(container_ / "heartbeat"));
  quelm_host_close(second);
}

TEST_F(HostKitTest, ARequestGivenToAHostThatEndedComesBackRedeliveredAndADoneOneNever) {
  put(kFirst, 10);
  const std::string bytes = readFile(handoff() / (std::string(kFirst) + ".json"));
  ASSERT_TRUE(open());
  // Given, and the host ends before it reports the request handled; the same handle does
  // not give it twice.
  EXPECT_EQ(takeAll(/*handle=*/false), (Taken{{kFirst, false}}));
  EXPECT_EQ(takeAll(/*handle=*/false), Taken{});
  close();

  ASSERT_TRUE(open());
  EXPECT_EQ(takeAll(), (Taken{{kFirst, true}}));
  // Handled, and back (a crash of the machine undid the removal): not given again.
  writeFile(handoff() / (std::string(kFirst) + ".json"), bytes);
  close();
  ASSERT_TRUE(open());
  EXPECT_EQ(takeAll(), Taken{});
  EXPECT_FALSE(fs::exists(handoff() / (std::string(kFirst) + ".json")));
  ASSERT_FALSE(reports_.empty());
  EXPECT_NE(reports_.back().find("a request handled before"), std::string::npos);
}

TEST_F(HostKitTest, AHostWhoseLockFileWasReplacedStopsServing) {
  ASSERT_TRUE(open());
  put(kFirst, 10);
  fs::remove(container_ / "quelm-host.lock");
  writeFile(container_ / "quelm-host.lock", "");
  quelm_request* r = nullptr;
  EXPECT_EQ(quelm_host_next_request(host_, &r), QUELM_ERROR_LOCK_LOST);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(quelm_host_next_request(host_, &r), QUELM_ERROR_LOCK_LOST);
  EXPECT_EQ(reports_.size(), 1u) << "said once";
  EXPECT_EQ(quelm_host_write_heartbeat(host_), QUELM_ERROR_LOCK_LOST);
  EXPECT_FALSE(fs::exists(container_ / "heartbeat"));
  EXPECT_TRUE(fs::exists(handoff() / (std::string(kFirst) + ".json")));
}

TEST_F(HostKitTest, LinksInTheContainerLeadNowhere) {
  // Handoff/ a link to a directory outside, holding a request and a file that is no request.
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  writeFile(outside / (std::string(kFirst) + ".json"), request(kFirst, 1));
  writeFile(outside / "bad.json", "{");
  fs::remove_all(handoff());
  fs::create_directory_symlink(outside, handoff());
  ASSERT_TRUE(open());
  quelm_request* r = nullptr;
  EXPECT_EQ(quelm_host_next_request(host_, &r), QUELM_ERROR_UNSAFE);
  EXPECT_NE(std::string(quelm_host_error(host_)).find("Handoff is a symbolic link"),
            std::string::npos);
  size_t waiting = 0;
  EXPECT_EQ(quelm_host_count_waiting(host_, &waiting), QUELM_ERROR_UNSAFE);
  const std::set<std::string> before = {std::string(kFirst) + ".json", "bad.json"};
  std::set<std::string> after;
  for (const auto& entry : fs::directory_iterator(outside)) {
    after.insert(entry.path().filename().string());
  }
  EXPECT_EQ(after, before);

  // Rejected/ a link to a directory outside: what is no request stays where it is, said once
  // and not read again until it changes.
  fs::remove(handoff());
  fs::create_directories(handoff());
  fs::create_directory_symlink(outside, handoff() / "Rejected");
  writeFile(handoff() / "notes.json", "{");
  reports_.clear();
  EXPECT_EQ(takeAll(), Taken{});
  EXPECT_EQ(takeAll(), Taken{});
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("Rejected is a symbolic link"), std::string::npos) << reports_[0];
  EXPECT_TRUE(fs::exists(handoff() / "notes.json"));
  EXPECT_FALSE(fs::exists(outside / "notes.json"));
}

TEST_F(HostKitTest, AFIFOPlantedAsTheLockOrTheJournalIsRefusedNotWaitedOn) {
  ASSERT_EQ(mkfifo((container_ / "quelm-host.lock").c_str(), 0600), 0);
  quelm_host* host = nullptr;
  EXPECT_EQ(quelm_host_open(container_.c_str(), nullptr, nullptr, &host), QUELM_ERROR_IO);
  EXPECT_NE(std::string(quelm_host_error(host)).find("is not a file"), std::string::npos);
  quelm_host_close(host);
  fs::remove(container_ / "quelm-host.lock");

  ASSERT_EQ(mkfifo((container_ / "quelm-host.journal").c_str(), 0600), 0);
  // A reader on the FIFO, so that opening it for writing would not fail by itself.
  const int reader = ::open((container_ / "quelm-host.journal").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(open());
  put(kFirst, 10);
  quelm_request* r = nullptr;
  EXPECT_EQ(quelm_host_next_request(host_, &r), QUELM_ERROR_JOURNAL);
  EXPECT_NE(std::string(quelm_host_error(host_)).find("is not a file"), std::string::npos);
  EXPECT_TRUE(fs::exists(handoff() / (std::string(kFirst) + ".json"))) << "the request stays";
  EXPECT_EQ(reports_.size(), 1u) << "said once";
  ::close(reader);

  // Once the journal can be written, the oldest request is the next, as it was.
  put(kSecond, 20);
  fs::remove(container_ / "quelm-host.journal");
  EXPECT_EQ(takeAll(), (Taken{{kFirst, false}, {kSecond, false}}));
}

TEST_F(HostKitTest, CloseRemovesTheHeartbeatItWroteOnly) {
  ASSERT_TRUE(open());
  ASSERT_EQ(quelm_host_write_heartbeat(host_), QUELM_OK);
  EXPECT_FALSE(quelm_host_heartbeat_is_fresh(host_)) << "its own heartbeat is no other host's";
  close();
  EXPECT_FALSE(fs::exists(container_ / "heartbeat"));

  ASSERT_TRUE(open());
  ASSERT_EQ(quelm_host_write_heartbeat(host_), QUELM_OK);
  const std::string another = std::to_string(std::time(nullptr)) + ".5\n";
  writeFile(container_ / "heartbeat", another);
  EXPECT_TRUE(quelm_host_heartbeat_is_fresh(host_));
  close();
  EXPECT_EQ(readFile(container_ / "heartbeat"), another);
}

TEST_F(HostKitTest, TheJournalForgetsAfterADayWhatIsGone) {
  fs::create_directories(container_);
  const int fd = ::open(container_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string why;
  {
    host_kit::Journal journal(fd);
    ASSERT_TRUE(journal.recordGiven(kFirst, &why)) << why;
    ASSERT_TRUE(journal.recordDone(kFirst, &why)) << why;
    ASSERT_TRUE(journal.recordGiven(kSecond, &why)) << why;
    // A line cut short by a crash is skipped.
    writeFile(container_ / "quelm-host.journal",
              readFile(container_ / "quelm-host.journal") + "done A0000000");
  }
  const auto stands = [](const std::string& id) { return id == kSecond; };
  {
    host_kit::Journal journal(fd);
    EXPECT_EQ(journal.stateOf(kFirst), host_kit::Journal::State::done);
    EXPECT_EQ(journal.stateOf(kSecond), host_kit::Journal::State::given);
    journal.forgetOld(stands, std::time(nullptr) + 3600);  // an hour on: all kept
    EXPECT_EQ(journal.stateOf(kFirst), host_kit::Journal::State::done);
    journal.forgetOld(stands, std::time(nullptr) + 2 * 86400);
  }
  host_kit::Journal journal(fd);
  EXPECT_EQ(journal.stateOf(kFirst), host_kit::Journal::State::unknown);
  EXPECT_EQ(journal.stateOf(kSecond), host_kit::Journal::State::given) << "its file stands";
  // A record made after a line cut short is read whole.
  writeFile(container_ / "quelm-host.journal",
            readFile(container_ / "quelm-host.journal") + "given A00");
  constexpr const char* kThird = "A0000000-0000-4000-8000-000000000003";
  {
    host_kit::Journal appending(fd);
    ASSERT_TRUE(appending.recordGiven(kThird, &why)) << why;
  }
  EXPECT_EQ(host_kit::Journal(fd).stateOf(kThird), host_kit::Journal::State::given);
  ::close(fd);
}

TEST_F(HostKitTest, ArgumentsAreChecked) {
  EXPECT_EQ(quelm_host_open("", nullptr, nullptr, nullptr), QUELM_ERROR_ARGUMENT);
  quelm_request* r = nullptr;
  EXPECT_EQ(quelm_host_next_request(nullptr, &r), QUELM_ERROR_ARGUMENT);
  ASSERT_TRUE(open());
  const quelm_destination bad[] = {{"X", "\xff"}};
  EXPECT_EQ(quelm_host_write_destinations(host_, bad, 1), QUELM_ERROR_ARGUMENT);
  EXPECT_STRNE(quelm_host_error(host_), "");
  char id[37];
  EXPECT_EQ(quelm_destination_id(nullptr, 0, id), QUELM_ERROR_ARGUMENT);
}

}  // namespace
}  // namespace quelm::testing
