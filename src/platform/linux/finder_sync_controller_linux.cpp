#include "platform/finder_sync.hpp"
#include "platform/linux/finder_sync_host.hpp"

namespace quelm::platform {
namespace {

// The controller's state. The extension host serves one request at a time on one thread.
struct ControllerState {
  std::set<URL> directoryURLs;
  std::optional<std::vector<URL>> selectedItemURLs;
};

ControllerState& state() {
  static ControllerState controllerState;
  return controllerState;
}

}  // namespace

FIFinderSyncController& FIFinderSyncController::defaultController() {
  static FIFinderSyncController controller;
  return controller;
}

void FIFinderSyncController::setDirectoryURLs(std::set<URL> urls) {
  state().directoryURLs = std::move(urls);
}

std::set<URL> FIFinderSyncController::directoryURLs() const { return state().directoryURLs; }

std::optional<std::vector<URL>> FIFinderSyncController::selectedItemURLs() const {
  return state().selectedItemURLs;
}

void linux_host::setSelectedItemURLs(std::optional<std::vector<URL>> urls) {
  state().selectedItemURLs = std::move(urls);
}

}  // namespace quelm::platform
