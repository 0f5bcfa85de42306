// The shared container of an application group, through NSFileManager. The sandbox, not
// this code, decides whether the signature grants the group: Foundation answers the
// container's place, and the sandbox refuses access to a group that is not granted.

#import <Foundation/Foundation.h>

#include <optional>
#include <string_view>

#import "platform/apple/foundation_bridge.h"
#include "platform/file_manager.hpp"

namespace quelm::platform {

std::optional<URL> containerURLForSecurityApplicationGroupIdentifier(
    std::string_view groupIdentifier) {
  NSString* group = apple::nsString(groupIdentifier);
  if (group == nil) return std::nullopt;
  NSURL* container =
      [[NSFileManager defaultManager] containerURLForSecurityApplicationGroupIdentifier:group];
  const std::optional<URL> url = apple::platformURL(container);
  if (!url) return std::nullopt;
  // The container is a directory, whether or not Foundation's URL says so.
  return URL::fileURL(url->path(false), DirectoryHint::isDirectory);
}

}  // namespace quelm::platform
