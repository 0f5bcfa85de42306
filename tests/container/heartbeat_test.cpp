#include "container/heartbeat.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <string>

#include "platform/date.hpp"
#include "support/container_fixture.hpp"

namespace quelm::container {
namespace {

using HeartbeatTest = testing::ContainerTest;

constexpr double kNow = 1700000000.0;

TEST_F(HeartbeatTest, DecidesFromTheFileAndTheClock) {
  platform::ScopedFixedClockForTesting clock(kNow);
  struct Case {
    std::string contents;
    bool running;
  };
  const Case cases[] = {
      {"1700000000", true},
      {"1700000000.5\n", true},
      {"1699999985.1", true},                  // 14.9 seconds old
      {"1699999985", false},                   // exactly 15 seconds old
      {"1699999984.9", false},                 // older
      {"1700003600", true},                    // an hour in the future
      {" \t\r\n1700000000 \n\n", true},        // white space around
      {"\u3000\u00A01700000000\u2028", true},  // Unicode white space around
      {"\u200B1700000000", false},             // a format character is no white space
      {"\xEF\xBB\xBF"
       "1700000000",
       true},  // a byte-order mark is dropped
      {"+1.7e9", true},
      {"0x1.954fc4p+30", true},          // hexadecimal, 1700000000
      {"0x1p4", false},                  // hexadecimal, far in the past
      {"1700000000,5", false},           // comma
      {"1 700000000", false},            // inner white space
      {"1700000000s", false},            // unit
      {"1700000000 1700000000", false},  // two numbers
      {"inf", true},
      {"Infinity", true},
      {"INF", true},
      {"-inf", false},
      {"nan", false},
      {"NaN(123)", false},
      {"1e400", true},  // too large: infinity
      {"-1e400", false},
      {"", false},
      {" \n\t ", false},
      {std::string("1700000000\0garbage", 18), true},  // a NUL ends the text
      {std::string("\0"
                   "1700000000",
                   11),
       false},  // a NUL first is no number
      {"\xFF"
       "1700000000",
       false},  // not UTF-8
      {".", false},
      {"0x", false},
      {"+", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    writeEntry("heartbeat", c.contents);
    EXPECT_EQ(isHostAppRunning(), c.running);
  }
}

TEST_F(HeartbeatTest, AnythingButAReadableFileIsNotRunning) {
  platform::ScopedFixedClockForTesting clock(kNow);
  EXPECT_FALSE(isHostAppRunning());  // no heartbeat at all
  std::filesystem::create_directory(container() / "heartbeat");
  EXPECT_FALSE(isHostAppRunning());
  std::filesystem::remove(container() / "heartbeat");
  ASSERT_EQ(mkfifo((container() / "heartbeat").c_str(), 0600), 0);
  EXPECT_FALSE(isHostAppRunning());
  std::filesystem::remove(container() / "heartbeat");
  std::filesystem::create_symlink("/dev/zero", container() / "heartbeat");
  EXPECT_FALSE(isHostAppRunning());
}

// The host application's text reads back as its time, also for a time too large for three
// decimals in the text's room.
TEST(HeartbeatTextTest, WritesEachTimeAsOneNumberAndALineBreak) {
  const struct {
    double time;
    const char* text;
  } cases[] = {
      {1700000000.25, "1700000000.250\n"},
      {-1.5, "-1.500\n"},
      {1e59, "99999999999999997168788049560464200849936328366177157906432.000\n"},  // fills it
      {1e60, "1e+60\n"},
      {1e300, "1e+300\n"},
      {-1e300, "-1e+300\n"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308\n"},
      {std::numeric_limits<double>::infinity(), "inf\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(heartbeatText(c.time), c.text);
  }
}

TEST(HeartbeatWithoutContainerTest, IsNotRunning) {
  testing::TempDir dir;
  testing::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  testing::ScopedEnv home("HOME", nullptr);
  EXPECT_FALSE(isHostAppRunning());
}

}  // namespace
}  // namespace quelm::container
