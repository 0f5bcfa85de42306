// The container app's work over Foundation: its run loop drives a timer for the heartbeat
// and an observer of the hand-off notification; the container's entries are read and
// written with the project's own container and platform code, as the extension does.

#import <Foundation/Foundation.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "apple/host_app.hpp"
#include "container/app_group.hpp"
#include "container/handoff_request.hpp"
#include "container/heartbeat.hpp"
#include "container/shared_destination.hpp"
#include "platform/date.hpp"
#include "platform/file_manager.hpp"
#include "platform/json_writer.hpp"
#include "platform/url.hpp"
#include "platform/uuid.hpp"

namespace host_app = quelm::host_app;

// Receives the run loop's events for the app: the heartbeat's timer and the hand-off
// notification.
@interface QuelmHostAppEvents : NSObject {
 @public
  host_app::HostApp* app;
}
- (void)heartbeat:(NSTimer*)timer;
- (void)handoff:(NSNotification*)notification;
@end

@implementation QuelmHostAppEvents
- (void)heartbeat:(NSTimer*)timer {
  (void)timer;
  app->writeHeartbeat();
}
- (void)handoff:(NSNotification*)notification {
  (void)notification;
  app->takeUpRequests();
}
@end

namespace quelm::host_app {
namespace {

using container::HandoffRequest;
using container::SharedDestination;
using platform::DirectoryHint;
using platform::URL;

constexpr std::string_view kRequestSuffix = ".json";

// One line for `request`: its id, the action, the destination (its name when this app
// offers it, and its id) and the paths, texts quoted as JSON strings.
std::string describe(const HandoffRequest& request,
                     const std::vector<SharedDestination>& destinations) {
  std::string line = request.id.uuidString() + ": ";
  if (!request.destinationID) {
    line += "sort with rules";
  } else {
    const auto known = std::find_if(destinations.begin(), destinations.end(),
                                    [&](const SharedDestination& destination) {
                                      return destination.id == *request.destinationID;
                                    });
    line += "move to ";
    if (known != destinations.end()) {
      platform::appendJSONString(line, known->name, false);
    } else {
      line += "an unknown destination";
    }
    line += " (destination ";
    platform::appendJSONString(line, *request.destinationID, false);
    line += ")";
  }
  line += ": [";
  for (std::size_t i = 0; i < request.paths.size(); ++i) {
    if (i > 0) line += ", ";
    platform::appendJSONString(line, request.paths[i], false);
  }
  line += "]";
  return line;
}

}  // namespace

std::vector<std::string> defaultDestinationNames() { return {"Archive", "Photos 2026"}; }

std::vector<std::string> destinationNamesFrom(int argc, char** argv) {
  std::vector<std::string> names;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--destination") names.emplace_back(argv[++i]);
  }
  return names.empty() ? defaultDestinationNames() : names;
}

struct HostApp::Impl {
  std::vector<SharedDestination> destinations;
  Log log;
  double heartbeatInterval;
  std::optional<URL> container;
  bool heartbeatFailing = false;
  QuelmHostAppEvents* events = nil;
  NSTimer* timer = nil;

  URL entry(std::string_view name) const {
    return container->appending(name, DirectoryHint::inferFromPath);
  }
};

HostApp::HostApp(std::vector<std::string> destinationNames, Log log, double heartbeatInterval)
    : impl_(std::make_unique<Impl>()) {
  for (std::string& name : destinationNames) {
    impl_->destinations.push_back({platform::UUID::random().uuidString(), std::move(name)});
  }
  impl_->log = std::move(log);
  impl_->heartbeatInterval = heartbeatInterval;
}

HostApp::~HostApp() {
  @autoreleasepool {
    if (impl_->events != nil) {
      [[NSDistributedNotificationCenter defaultCenter] removeObserver:impl_->events];
    }
    [impl_->timer invalidate];
  }
}

bool HostApp::start() {
  const std::string_view group = container::appGroupIdentifier();
  impl_->container = platform::containerURLForSecurityApplicationGroupIdentifier(group);
  if (!impl_->container || !platform::createDirectoryAtURL(*impl_->container, true) ||
      !platform::createDirectoryAtURL(impl_->entry(container::kHandoffEntry), true)) {
    impl_->log("no shared container for the group " + std::string(group) +
               ": is the app signed with the group in its entitlements?");
    return false;
  }
  impl_->log("serving the shared container " + impl_->container->path(false));

  const std::optional<platform::Data> list = container::encodeDestinations(impl_->destinations);
  const platform::AtomicWriteResult written =
      list ? platform::writeDataAtomically(*list, impl_->entry(container::kDestinationsEntry))
           : platform::AtomicWriteResult{};
  if (!written.inPlace()) {
    impl_->log("destinations.json not written: " +
               (list ? written.failure : std::string("a name is not valid UTF-8")));
    return false;
  }
  for (const SharedDestination& destination : impl_->destinations) {
    std::string line = "offering ";
    platform::appendJSONString(line, destination.name, false);
    impl_->log(line + " (destination " + destination.id + ")");
  }
  writeHeartbeat();
  takeUpRequests();

  @autoreleasepool {
    impl_->events = [[QuelmHostAppEvents alloc] init];
    impl_->events->app = this;
    NSString* name = [NSString stringWithUTF8String:container::handoffNotificationName().c_str()];
    [[NSDistributedNotificationCenter defaultCenter] addObserver:impl_->events
                                                        selector:@selector(handoff:)
                                                            name:name
                                                          object:nil];
    impl_->timer = [NSTimer timerWithTimeInterval:impl_->heartbeatInterval
                                           target:impl_->events
                                         selector:@selector(heartbeat:)
                                         userInfo:nil
                                          repeats:YES];
    [[NSRunLoop currentRunLoop] addTimer:impl_->timer forMode:NSDefaultRunLoopMode];
  }
  return true;
}

void HostApp::run(std::optional<double> seconds) {
  @autoreleasepool {
    NSDate* until =
        seconds ? [NSDate dateWithTimeIntervalSinceNow:*seconds] : [NSDate distantFuture];
    while ([until timeIntervalSinceNow] > 0) {
      @autoreleasepool {
        // runMode answers at once when nothing is scheduled; the app always has its timer.
        if (![[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode beforeDate:until]) break;
      }
    }
  }
}

bool HostApp::writeHeartbeat() {
  if (!impl_->container) return false;  // not started
  const platform::AtomicWriteResult result = platform::writeDataAtomically(
      container::heartbeatText(platform::Date::now().timeIntervalSince1970()),
      impl_->entry(container::kHeartbeatEntry), platform::Durability::atomicOnly);
  const bool written = static_cast<bool>(result);
  // A failure is logged once, until a write succeeds again.
  if (!written && !impl_->heartbeatFailing) impl_->log("heartbeat not written: " + result.failure);
  if (written && impl_->heartbeatFailing) impl_->log("heartbeat written again");
  impl_->heartbeatFailing = !written;
  return written;
}

std::size_t HostApp::takeUpRequests() {
  if (!impl_->container) return 0;  // not started
  struct Found {
    std::string name;
    std::optional<HandoffRequest> request;
  };
  const URL handoff = impl_->entry(container::kHandoffEntry);
  std::vector<Found> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it(handoff.path(false), error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    // Hidden names are the temporaries of writes still under way.
    if (name.starts_with(".") || !name.ends_with(kRequestSuffix)) continue;
    std::optional<HandoffRequest> request;
    if (const auto bytes =
            platform::dataWithContentsOfURL(handoff.appending(name, DirectoryHint::notDirectory))) {
      request = container::decodeHandoffRequest(*bytes);
    }
    found.push_back({std::move(name), std::move(request)});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    const double aDate = a.request ? a.request->date : 0;
    const double bDate = b.request ? b.request->date : 0;
    return aDate != bDate ? aDate < bDate : a.name < b.name;
  });
  for (const Found& file : found) {
    impl_->log(file.request ? describe(*file.request, impl_->destinations)
                            : file.name + ": no hand-off request, removed");
    std::filesystem::remove(std::filesystem::path(handoff.path(false)) / file.name, error);
  }
  return found.size();
}

}  // namespace quelm::host_app
