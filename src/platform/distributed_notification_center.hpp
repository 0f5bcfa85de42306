// Distributed notifications (NSDistributedNotificationCenter).
#pragma once

#include <string_view>

namespace quelm::platform {

class DistributedNotificationCenter {
 public:
  // defaultCenter: the local machine's center.
  static DistributedNotificationCenter& defaultCenter();

  // postNotificationName:object:userInfo:deliverImmediately: with no object and no user
  // info: delivers `name` to observers in other processes. Has no result; a notification
  // that cannot be delivered is dropped.
  void postNotificationName(std::string_view name, bool deliverImmediately);

 private:
  DistributedNotificationCenter() = default;
};

}  // namespace quelm::platform
