// Distributed notifications, through NSDistributedNotificationCenter.

#import <Foundation/Foundation.h>

#include <string_view>

#import "platform/apple/foundation_bridge.h"
#include "platform/distributed_notification_center.hpp"
#include "platform/log.hpp"

namespace quelm::platform {

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  static DistributedNotificationCenter center;
  return center;
}

void DistributedNotificationCenter::postNotificationName(std::string_view name,
                                                         bool deliverImmediately) {
  // A name that is not text cannot be posted; the post is dropped, as posting has no result,
  // and logged.
  NSString* notificationName = apple::nsString(name);
  if (notificationName == nil) {
    logError("notification not posted: its name is not valid text");
    return;
  }
  [[NSDistributedNotificationCenter defaultCenter]
      postNotificationName:notificationName
                    object:nil
                  userInfo:nil
        deliverImmediately:deliverImmediately ? YES : NO];
}

}  // namespace quelm::platform
