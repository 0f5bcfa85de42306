// The main bundle's Info dictionary, through NSBundle.

#import <CoreFoundation/CoreFoundation.h>
#import <Foundation/Foundation.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#import "platform/apple/foundation_bridge.h"
#include "platform/bundle.hpp"

namespace quelm::platform {
namespace {

std::optional<PropertyListValue> convert(id object);

bool isBoolean(NSNumber* number) {
  // Property lists hold true and false as Core Foundation's two boolean objects; every other
  // number is an integer or a real.
  return CFGetTypeID((__bridge CFTypeRef)number) == CFBooleanGetTypeID();
}

bool isReal(NSNumber* number) {
  const char* type = [number objCType];
  return std::strcmp(type, @encode(double)) == 0 || std::strcmp(type, @encode(float)) == 0;
}

PropertyListValue convertNumber(NSNumber* number) {
  PropertyListValue value;
  if (isBoolean(number)) {
    value.value.emplace<bool>([number boolValue] ? true : false);
  } else if (isReal(number)) {
    value.value.emplace<double>([number doubleValue]);
  } else {
    value.value.emplace<std::int64_t>([number longLongValue]);
  }
  return value;
}

PropertyListValue convertArray(NSArray* array) {
  PropertyListArray elements;
  for (id element in array) {
    // Only the types of a property list are kept; Foundation hands no other out of one.
    if (std::optional<PropertyListValue> converted = convert(element)) {
      elements.push_back(std::move(*converted));
    }
  }
  return PropertyListValue{std::move(elements)};
}

PropertyListValue convertDictionary(NSDictionary* dictionary) {
  // A dictionary has no order of its own; sorted keys make the conversion repeatable.
  PropertyListDictionary members;
  NSArray* keys = [[dictionary allKeys] sortedArrayUsingSelector:@selector(compare:)];
  for (id key in keys) {
    if (![key isKindOfClass:[NSString class]]) continue;
    if (std::optional<PropertyListValue> converted = convert([dictionary objectForKey:key])) {
      members.keys.push_back(apple::stdString(key));
      members.values.push_back(std::move(*converted));
    }
  }
  return PropertyListValue{std::move(members)};
}

// A Foundation property-list object as a value that keeps its type, or absent for an
// object of another class.
std::optional<PropertyListValue> convert(id object) {
  if ([object isKindOfClass:[NSString class]]) {
    return PropertyListValue{apple::stdString(object)};
  }
  if ([object isKindOfClass:[NSNumber class]]) return convertNumber(object);
  if ([object isKindOfClass:[NSDate class]]) {
    return PropertyListValue{PropertyListDate{[object timeIntervalSinceReferenceDate]}};
  }
  if ([object isKindOfClass:[NSData class]]) {
    return PropertyListValue{PropertyListData{apple::stdBytes(object)}};
  }
  if ([object isKindOfClass:[NSArray class]]) return convertArray(object);
  if ([object isKindOfClass:[NSDictionary class]]) return convertDictionary(object);
  return std::nullopt;
}

}  // namespace

const PropertyListValue* mainBundleObjectForInfoDictionaryKey(std::string_view key) {
  // The value of each key is converted on its first lookup and kept for the life of the
  // process, so that the pointer handed out stays valid; NSBundle loads the Info dictionary
  // once per process too. A key without a value is remembered as absent. Both objects are
  // left alive at exit, for a lookup that comes late on another thread.
  static auto* const mutex = new std::mutex;
  static auto* const values =
      new std::map<std::string, std::optional<PropertyListValue>, std::less<>>;

  std::lock_guard<std::mutex> lock(*mutex);
  auto found = values->find(key);
  if (found == values->end()) {
    NSString* name = apple::nsString(key);
    id object = name != nil ? [[NSBundle mainBundle] objectForInfoDictionaryKey:name] : nil;
    found = values->emplace(std::string(key), object != nil ? convert(object) : std::nullopt).first;
  }
  return found->second ? &*found->second : nullptr;
}

}  // namespace quelm::platform
