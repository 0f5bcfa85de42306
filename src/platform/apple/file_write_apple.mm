// Directory creation and atomic writes, through NSFileManager and NSData.

#import <Foundation/Foundation.h>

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
bool writeDataAtomically(std::string_view data, const URL& url) {
  if (url.hasDirectoryPath()) return false;
  NSURL* file = apple::nsURL(url);
  if (file == nil) return false;
  NSData* bytes = [NSData dataWithBytes:data.data() length:data.size()];
  NSError* error = nil;
  return [bytes writeToURL:file options:NSDataWritingAtomic error:&error] ? true : false;
}

}  // namespace quelm::platform
