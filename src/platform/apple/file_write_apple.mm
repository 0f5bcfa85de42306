// Directory creation and atomic writes, through NSFileManager and NSData.

#import <Foundation/Foundation.h>

#include <string.h>

#include <string>
#include <string_view>

#import "platform/apple/foundation_bridge.h"
#include "platform/file_manager.hpp"

namespace quelm::platform {

// The directory gets Foundation's default permissions; inside the sandbox's group container
// nobody else reaches it.
bool createDirectoryAtURL(const URL& url, bool withIntermediateDirectories) {
  NSURL* directory = apple::nsURL(url);
  if (directory == nil) return false;
  NSFileManager* fileManager = [NSFileManager defaultManager];
  NSError* error = nil;
  if ([fileManager createDirectoryAtURL:directory
            withIntermediateDirectories:withIntermediateDirectories ? YES : NO
                             attributes:nil
                                  error:&error]) {
    return true;
  }
  // Without intermediate directories Foundation refuses a directory that already exists;
  // that counts as success here all the same.
  BOOL isDirectory = NO;
  return [fileManager fileExistsAtPath:directory.path isDirectory:&isDirectory] && isDirectory;
}

// Foundation writes the bytes to a temporary file and renames it over `url`, so that a
// reader finds the whole file or none.
bool writeDataAtomically(std::string_view data, const URL& url, std::string* failure) {
  if (url.hasDirectoryPath()) {
    if (failure != nullptr) *failure = "the URL names a directory";
    return false;
  }
  NSURL* file = apple::nsURL(url);
  if (file == nil) {
    if (failure != nullptr) *failure = "the URL is no file URL";
    return false;
  }
  NSData* bytes = [NSData dataWithBytes:data.data() length:data.size()];
  NSError* error = nil;
  if ([bytes writeToURL:file options:NSDataWritingAtomic error:&error]) return true;
  if (failure != nullptr) {
    // The domain and code name the error, with the system's error text beneath it; the
    // description, which names the file's folder, is left out.
    *failure = "writing the file: " + apple::stdString(error.domain) + " error " +
               std::to_string(static_cast<long long>(error.code));
    NSError* underlying = [error.userInfo objectForKey:NSUnderlyingErrorKey];
    if (underlying != nil && [underlying.domain isEqualToString:NSPOSIXErrorDomain]) {
      *failure += std::string(": ") + strerror(static_cast<int>(underlying.code));
    }
  }
  return false;
}

}  // namespace quelm::platform
