// The extension's controller, over FinderSync's FIFinderSyncController.

#import <FinderSync/FinderSync.h>
#import <Foundation/Foundation.h>

#include <optional>
#include <set>
#include <vector>

#import "platform/apple/foundation_bridge.h"
#include "platform/finder_sync.hpp"

namespace quelm::platform {
namespace {

::FIFinderSyncController* finderController() {
  return [::FIFinderSyncController defaultController];
}

}  // namespace

FIFinderSyncController& FIFinderSyncController::defaultController() {
  static FIFinderSyncController controller;
  return controller;
}

void FIFinderSyncController::setDirectoryURLs(std::set<URL> urls) {
  NSMutableSet<NSURL*>* directories = [NSMutableSet setWithCapacity:urls.size()];
  for (const URL& url : urls) {
    // Only a path with a NUL or bytes that are not UTF-8 has no NSURL; no such directory exists.
    if (NSURL* directory = apple::nsURL(url)) [directories addObject:directory];
  }
  finderController().directoryURLs = directories;
}

std::set<URL> FIFinderSyncController::directoryURLs() const {
  std::set<URL> urls;
  for (NSURL* directory in finderController().directoryURLs) {
    if (std::optional<URL> url = apple::platformURL(directory)) urls.insert(std::move(*url));
  }
  return urls;
}

std::optional<std::vector<URL>> FIFinderSyncController::selectedItemURLs() const {
  NSArray<NSURL*>* selected = [finderController() selectedItemURLs];
  if (selected == nil) return std::nullopt;
  std::vector<URL> urls;
  urls.reserve(selected.count);
  for (NSURL* item in selected) {
    // The Finder selects files and folders, which all have file URLs.
    if (std::optional<URL> url = apple::platformURL(item)) urls.push_back(std::move(*url));
  }
  return urls;
}

}  // namespace quelm::platform
