// Distributed notifications (NSDistributedNotificationCenter).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelm::platform {

class DistributedNotificationCenter {
 public:
  // defaultCenter: the local machine's center.
  static DistributedNotificationCenter& defaultCenter();

  // postNotificationName:object:userInfo:deliverImmediately: with no object and no user
  // info: delivers `name` to observers in other processes. A notification that cannot be
  // delivered is dropped; the answer says why ("connecting to the session bus: Connection
  // refused"), for the caller's log, where it can say what the loss means. Absent when the
  // notification went out.
  std::optional<std::string> postNotificationName(std::string_view name, bool deliverImmediately);

 private:
  DistributedNotificationCenter() = default;
};

}  // namespace quelm::platform
