#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/distributed_notification_center.hpp"
#include "support/dbus_session.hpp"
#include "support/temp_dir.hpp"

namespace quelm::platform {
namespace {

using ::quelm::testing::DBusSession;
using ::quelm::testing::DBusSignalListener;
using ::quelm::testing::ReceivedSignal;
using ::quelm::testing::ScopedEnv;
using ::quelm::testing::TempDir;
using ::quelm::testing::writeFile;

void post(std::string_view name, bool deliverImmediately = true) {
  DistributedNotificationCenter::defaultCenter().postNotificationName(name, deliverImmediately);
}

TEST(DistributedNotificationTest, PostSendsExactlyOneSignalNamedAfterTheNotification) {
  struct Case {
    const char* name;
    bool deliverImmediately;
    ReceivedSignal expected;
  };
  const Case cases[] = {
      {"com.mirnovask.quelm.handoff",
       true,
       {"/com/mirnovask/quelm", "com.mirnovask.quelm", "handoff"}},
      {"com.mirnovask.quelm.handoff",
       false,
       {"/com/mirnovask/quelm", "com.mirnovask.quelm", "handoff"}},
      {"a.b.c.last", true, {"/a/b/c", "a.b.c", "last"}},
      {"a.b.c", true, {"/a/b", "a.b", "c"}},
      {"_x.Y_2.z9._", true, {"/_x/Y_2/z9", "_x.Y_2.z9", "_"}},
  };
  DBusSession session;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address().c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DBusSignalListener listener(session.address());
    post(c.name, c.deliverImmediately);
    EXPECT_EQ(listener.waitForSignals(1), std::vector<ReceivedSignal>{c.expected});
    EXPECT_EQ(listener.signalsBeforeSentinel(), std::vector<ReceivedSignal>{c.expected});
  }
}

TEST(DistributedNotificationTest, NameThatMapsToNoSignalSendsNothing) {
  const std::string longestInterface = "a." + std::string(253, 'b');  // 255 characters
  const std::string cases[] = {
      "",
      "handoff",                 // no interface at all
      "quelm.handoff",           // an interface needs two elements
      ".com.mirnovask.handoff",  // empty element
      "com..mirnovask.handoff",
      "com.mirnovask.quelm.",          // empty member
      "com.mirnovask.1quelm.handoff",  // an element may not start with a digit
      "com.mirnovask.quelm.1handoff",
      "com.mirnovask-app.quelm.handoff",  // a character D-Bus names do not allow
      "com.mirnovask.quelm.hand off",
      "com.mirnovask.qu\xC3\xA9lm.handoff",
      "com/mirnovask.quelm.handoff",
      std::string("com.mirnovask\0x.quelm.handoff", 29),
      longestInterface + "b.member",  // an interface one character too long
  };
  DBusSession session;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address().c_str());
  for (const std::string& name : cases) {
    SCOPED_TRACE(::testing::PrintToString(name));
    DBusSignalListener listener(session.address());
    post(name);
    EXPECT_EQ(listener.signalsBeforeSentinel(), std::vector<ReceivedSignal>{});
  }

  // The longest interface that D-Bus allows still goes out.
  DBusSignalListener listener(session.address());
  post(longestInterface + ".member");
  const std::string path = "/a/" + std::string(253, 'b');
  EXPECT_EQ(listener.signalsBeforeSentinel(),
            (std::vector<ReceivedSignal>{{path, longestInterface, "member"}}));
}

TEST(DistributedNotificationTest, PostWithoutAReachableBusReturnsQuietly) {
  TempDir directory;
  writeFile(directory.path() / "not-a-socket", "");
  std::string departedBus;
  {
    DBusSession session;
    departedBus = session.address();
  }
  // The address is named, whatever sd-bus makes of it.
  const auto connecting = [](const std::string& address) {
    return "connecting to the session bus \"" + address + "\": ";
  };
  const std::string unset = "no session bus, as DBUS_SESSION_BUS_ADDRESS is not set";
  const std::string noSocket = "unix:path=" + (directory.path() / "no-such-socket").string();
  const std::string notASocket = "unix:path=" + (directory.path() / "not-a-socket").string();
  struct {
    std::optional<std::string> address;  // absent: unset
    std::string reason;                  // what the answer starts with
  } const cases[] = {
      {std::nullopt, unset},
      {"", unset},
      {noSocket, connecting(noSocket) + "No such file or directory"},
      {notASocket, connecting(notASocket)},
      {departedBus, connecting(departedBus)},
      {"no address at all", connecting("no address at all") + "Connection refused"},
      {"unix:path", connecting("unix:path") + "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.value_or("(unset)"));
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.address ? c.address->c_str() : nullptr);
    // Returns, and says why nothing went out.
    const std::optional<std::string> why =
        DistributedNotificationCenter::defaultCenter().postNotificationName(
            "com.mirnovask.quelm.handoff", true);
    ASSERT_TRUE(why.has_value());
    EXPECT_TRUE(why->starts_with(c.reason)) << *why;
  }
}

}  // namespace
}  // namespace quelm::platform
