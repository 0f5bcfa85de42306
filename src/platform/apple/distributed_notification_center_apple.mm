// Distributed notifications, through NSDistributedNotificationCenter.

#import <Foundation/Foundation.h>

#include <optional>
#include <string>
#include <string_view>

#import "platform/apple/foundation_bridge.h"
#include "platform/distributed_notification_center.hpp"

namespace quelm::platform {

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  static DistributedNotificationCenter center;
  return center;
}

std::optional<std::string> DistributedNotificationCenter::postNotificationName(
    std::string_view name, bool deliverImmediately) {
  // A name that is not text cannot be posted; the post is dropped, and the caller told.
  NSString* notificationName = apple::nsString(name);
  if (notificationName == nil) return "its name is not valid text";
  [[NSDistributedNotificationCenter defaultCenter]
      postNotificationName:notificationName
                    object:nil
                  userInfo:nil
        deliverImmediately:deliverImmediately ? YES : NO];
  return std::nullopt;
}

}  // namespace quelm::platform
