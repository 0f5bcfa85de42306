// The main bundle's Info dictionary, through NSBundle.

#import <Foundation/Foundation.h>

#include <optional>
#include <string>
#include <string_view>

#import "platform/apple/foundation_bridge.h"
#include "platform/bundle.hpp"

namespace quelm::platform {

std::optional<std::string> mainBundleInfoString(std::string_view key) {
  NSString* name = apple::nsString(key);
  if (name == nil) return std::nullopt;
  id value = [[NSBundle mainBundle] objectForInfoDictionaryKey:name];
  if (![value isKindOfClass:[NSString class]]) return std::nullopt;
  return apple::stdString(value);
}

}  // namespace quelm::platform
