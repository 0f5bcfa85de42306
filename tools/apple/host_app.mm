// The container app's work over Foundation: its run loop drives the timers of the heartbeat
// and of the look into Handoff/, and an observer of the hand-off notification; the taking-up
// of requests, the heartbeat, the destination list and the lock are the inbox's, shared
// with quelm-host.

#import <Foundation/Foundation.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apple/host_app.hpp"
#include "container/app_group.hpp"
#include "container/handoff_request.hpp"
#include "container/heartbeat.hpp"
#include "container/shared_destination.hpp"
#include "host/handoff_inbox.hpp"
#include "platform/date.hpp"
#include "platform/file_manager.hpp"
#include "platform/posix.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace host_app = quelm::host_app;

// Receives the run loop's events for the app: the two timers and the hand-off notification.
@interface QuelmHostAppEvents : NSObject {
 @public
  host_app::HostApp* app;
  void (*heartbeatAction)(host_app::HostApp*);
  void (*lookAction)(host_app::HostApp*);
}
- (void)heartbeat:(NSTimer*)timer;
- (void)poll:(NSTimer*)timer;
- (void)handoff:(NSNotification*)notification;
@end

@implementation QuelmHostAppEvents
- (void)heartbeat:(NSTimer*)timer {
  (void)timer;
  heartbeatAction(app);
}
- (void)poll:(NSTimer*)timer {
  (void)timer;
  lookAction(app);
}
- (void)handoff:(NSNotification*)notification {
  (void)notification;
  lookAction(app);
}
@end

namespace quelm::host_app {

using container::SharedDestination;
using host::HandoffInbox;

std::vector<std::string> defaultDestinationNames() { return {"Archive", "Photos 2026"}; }

std::vector<std::string> destinationNamesFrom(int argc, char** argv) {
  std::vector<std::string> names;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--destination") names.emplace_back(argv[++i]);
  }
  return names.empty() ? defaultDestinationNames() : names;
}

struct HostApp::Impl {
  std::vector<std::string> destinationNames;
  Log log;
  Intervals intervals;
  std::string container;  // a directory path; empty until start() finds it
  std::unique_ptr<host::ContainerLock> lock;
  std::unique_ptr<HandoffInbox> inbox;
  std::unique_ptr<host::Heartbeat> heartbeat;
  bool failed = false;
  QuelmHostAppEvents* events = nil;
  NSTimer* heartbeatTimer = nil;
  NSTimer* pollTimer = nil;
  id<NSObject> activity = nil;

  std::string entryPath(std::string_view name) const { return container + std::string(name); }

  // Why another host may be serving the container, or absent when none seems to be.
  std::optional<std::string> anotherHost() const {
    if (auto holder = host::lockHolder(container)) return *holder;
    if (container::isHostAppRunning()) {
      return "the heartbeat " + entryPath(container::kHeartbeatEntry) +
             " is less than 15 seconds old: the Quelm app, or another host, seems to be "
             "serving this container; quit it first, or wait 15 seconds after it stopped";
    }
    const std::vector<std::string> waiting = inbox->waitingRequests();
    if (!waiting.empty()) {
      std::string names;
      for (const std::string& name : waiting) names += (names.empty() ? "" : ", ") + name;
      return "requests wait in " + inbox->directoryPath() + " for the Quelm app: " + names +
             "; let it take them up first, or remove them if they were left for this app";
    }
    return std::nullopt;
  }

  // Writes destinations.json when there is none or it is a file that holds a list of the
  // tools; otherwise (a link included) leaves it. False, logged, when it cannot be written.
  bool offerDestinations() {
    const std::string path = entryPath(container::kDestinationsEntry);
    struct stat status;
    if (lstat(path.c_str(), &status) == 0 && !(S_ISREG(status.st_mode) && isListOfTheTools(path))) {
      log(path + " was not written by this app or quelm-host; it is left as it is, and the menu "
                 "offers what it lists");
      return true;
    }
    const platform::AtomicWriteResult written =
        host::writeDestinations(container, destinationNames);
    if (!written.inPlace()) {
      log("cannot write " + path + ": " + written.failure);
      return false;
    }
    if (!written) log("wrote " + path + ", but a crash of the machine may still lose it");
    for (const SharedDestination& destination : host::destinationsFor(destinationNames)) {
      log("offering " + platform::quotedForTerminal(destination.name) + " (destination id \"" +
          destination.id + "\")");
    }
    return true;
  }

  static bool isListOfTheTools(const std::string& path) {
    const auto list = host::readDestinations(path);
    return list && host::isListOfTheTools(*list);
  }

  // One pass over Handoff/: logs each request, oldest first, and then removes its file.
  HandoffInbox::Pass look() {
    return inbox->takeUp([this](const host::InboxRequest& request,
                                const std::vector<SharedDestination>& destinations) {
      log(host::readableLine(request, destinations, platform::Date::now().timeIntervalSince1970()));
      return true;
    });
  }

  // Stops every round: nothing more is taken up or written.
  void stopServing() {
    @autoreleasepool {
      if (events != nil) [[NSDistributedNotificationCenter defaultCenter] removeObserver:events];
      [heartbeatTimer invalidate];
      [pollTimer invalidate];
      heartbeatTimer = nil;
      pollTimer = nil;
      if (activity != nil) [[NSProcessInfo processInfo] endActivity:activity];
      activity = nil;
    }
  }

  static void onHeartbeat(HostApp* app) { app->impl_->heartbeat->write(); }

  static void onLook(HostApp* app) {
    Impl& impl = *app->impl_;
    if (impl.failed || impl.look() != HandoffInbox::Pass::mustStop) return;
    impl.log("stopped serving: a request could be neither shown nor removed");
    impl.failed = true;
    impl.stopServing();
  }
};

HostApp::HostApp(std::vector<std::string> destinationNames, Log log, Intervals intervals)
    : impl_(std::make_unique<Impl>()) {
  impl_->destinationNames = std::move(destinationNames);
  impl_->log = std::move(log);
  impl_->intervals = intervals;
}

HostApp::~HostApp() {
  impl_->stopServing();
  if (impl_->heartbeat) impl_->heartbeat->removeIfOwn();
}

bool HostApp::start() {
  const std::string_view group = container::appGroupIdentifier();
  const std::optional<platform::URL> url =
      platform::containerURLForSecurityApplicationGroupIdentifier(group);
  if (!url) {
    impl_->log("no shared container for the group " + std::string(group) +
               ": is the app signed with the group in its entitlements?");
    return false;
  }
  Impl& impl = *impl_;
  impl.container = platform::posix::withoutTrailingSlashes(url->path(false)) + "/";
  const auto report = [&impl](const std::string& message) { impl.log(message); };
  impl.inbox = std::make_unique<HandoffInbox>(impl.container, report);
  impl.heartbeat = std::make_unique<host::Heartbeat>(impl.container, report);

  // Nothing is written before this.
  if (const auto other = impl.anotherHost()) {
    impl.log("not serving " + impl.container + ": " + *other);
    return false;
  }
  impl.lock = std::make_unique<host::ContainerLock>(impl.container);
  if (const auto& refusal = impl.lock->refusal()) {
    impl.log("not serving " + impl.container + ": " + *refusal);
    return false;
  }
  if (!impl.offerDestinations()) return false;

  @autoreleasepool {
    // Held while the app serves: App Nap would otherwise slow the timers of a hidden app
    // past the heartbeat's 15 seconds.
    impl.activity = [[NSProcessInfo processInfo]
        beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                          reason:@"Serving the Quelm Finder extension"];
#if !__has_feature(objc_arc)
    [impl.activity retain];
#endif
    // Subscribed before the first look into Handoff/, so that no request falls between.
    impl.events = [[QuelmHostAppEvents alloc] init];
    impl.events->app = this;
    impl.events->heartbeatAction = &Impl::onHeartbeat;
    impl.events->lookAction = &Impl::onLook;
    NSString* name =
        [NSString stringWithUTF8String:std::string(container::kHandoffNotificationName).c_str()];
    [[NSDistributedNotificationCenter defaultCenter] addObserver:impl.events
                                                        selector:@selector(handoff:)
                                                            name:name
                                                          object:nil];
  }
  impl.log("serving " + impl.container +
           "; looking into Handoff/ on each hand-off notification and on a timer");
  if (impl.look() == HandoffInbox::Pass::mustStop) {
    impl.failed = true;
    impl.stopServing();
    return false;
  }
  // The heartbeat tells that the app takes requests; it is written once it does.
  if (!impl.heartbeat->write()) {
    impl.stopServing();
    return false;
  }

  @autoreleasepool {
    // A repeating timer that falls behind fires once, not once for each interval missed.
    impl.heartbeatTimer = [NSTimer timerWithTimeInterval:impl.intervals.heartbeat
                                                  target:impl.events
                                                selector:@selector(heartbeat:)
                                                userInfo:nil
                                                 repeats:YES];
    impl.pollTimer = [NSTimer timerWithTimeInterval:impl.intervals.poll
                                             target:impl.events
                                           selector:@selector(poll:)
                                           userInfo:nil
                                            repeats:YES];
    [[NSRunLoop currentRunLoop] addTimer:impl.heartbeatTimer forMode:NSDefaultRunLoopMode];
    [[NSRunLoop currentRunLoop] addTimer:impl.pollTimer forMode:NSDefaultRunLoopMode];
  }
  return true;
}

void HostApp::run(std::optional<double> seconds) {
  @autoreleasepool {
    NSDate* until =
        seconds ? [NSDate dateWithTimeIntervalSinceNow:*seconds] : [NSDate distantFuture];
    while (!impl_->failed && [until timeIntervalSinceNow] > 0) {
      @autoreleasepool {
        // runMode answers at once when nothing is scheduled.
        if (![[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode beforeDate:until]) break;
      }
    }
  }
}

bool HostApp::failed() const { return impl_->failed; }

}  // namespace quelm::host_app
