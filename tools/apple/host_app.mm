// The container app's work over Foundation: its run loop drives the timers of the heartbeat
// and of the look into Handoff/, and an observer of the hand-off notification; the taking-up
// of requests, the heartbeat, the destination list and the lock are the host kit's, through
// its C interface, as the Quelm app has them.

#import <Foundation/Foundation.h>

#include <stddef.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apple/host_app.hpp"
#include "container/app_group.hpp"
#include "container/handoff_request.hpp"
#include "platform/file_manager.hpp"
#include "platform/posix.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "quelm/host_kit.h"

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

namespace {

using Request = std::unique_ptr<quelm_request, decltype(&quelm_request_free)>;

std::string quoted(std::string_view text) { return platform::quotedForTerminal(text); }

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
  std::vector<std::string> destinationNames;
  Log log;
  Intervals intervals;
  std::string container;       // a directory path ending with "/"; empty until start() finds it
  quelm_host* host = nullptr;  // open from start() until the app stops serving
  bool failed = false;
  std::string lastFailure;  // why the last look took nothing up, said once until it changes
  QuelmHostAppEvents* events = nil;
  NSTimer* heartbeatTimer = nil;
  NSTimer* pollTimer = nil;
  id<NSObject> activity = nil;

  // The kit's report function: its lines go to the app's log.
  static void report(void* context, const char* line) { static_cast<Impl*>(context)->log(line); }

  std::string error() const { return host != nullptr ? quelm_host_error(host) : "out of memory"; }

  // Why another host may be serving the container, or absent when none seems to be; asked
  // with the lock held, so that no host of the kit starts meanwhile.
  std::optional<std::string> anotherHost() {
    if (quelm_host_heartbeat_is_fresh(host)) {
      return "the heartbeat " + container + std::string(container::kHeartbeatEntry) +
             " is less than 15 seconds old: the Quelm app, or another host, seems to be "
             "serving this container; quit it first, or wait 15 seconds after it stopped";
    }
    size_t waiting = 0;
    if (quelm_host_count_waiting(host, &waiting) != QUELM_OK) {
      return "cannot tell whether requests wait for the Quelm app: " + error();
    }
    if (waiting == 1) {
      return "1 request waits in " + container +
             "Handoff/ for the Quelm app; let it take it up first, or remove it if it was "
             "left for this app";
    }
    if (waiting > 1) {
      return std::to_string(waiting) + " requests wait in " + container +
             "Handoff/ for the Quelm app; let it take them up first, or remove them if they "
             "were left for this app";
    }
    return std::nullopt;
  }

  // Writes destinations.json when there is none or it is a file holding a list of derived
  // ids; otherwise (a link included) leaves it. False, logged, when it cannot be written.
  bool offerDestinations() {
    const std::string path = container + std::string(container::kDestinationsEntry);
    if (!quelm_host_destinations_are_derived(host)) {
      log(path + " was not written by this app or quelm-host; it is left as it is, and the menu "
                 "offers what it lists");
      return true;
    }
    std::vector<std::string> ids;
    for (auto name = destinationNames.begin(); name != destinationNames.end(); ++name) {
      const auto occurrence =
          static_cast<size_t>(std::count(destinationNames.begin(), name, *name));
      char id[37];
      if (quelm_destination_id(name->c_str(), occurrence, id) != QUELM_OK) {
        log("cannot offer the destination " + quoted(*name) + ": its name is not UTF-8");
        return false;
      }
      ids.emplace_back(id);
    }
    std::vector<quelm_destination> list;
    for (size_t i = 0; i < ids.size(); ++i) {
      list.push_back({ids[i].c_str(), destinationNames[i].c_str()});
    }
    if (quelm_host_write_destinations(host, list.data(), list.size()) != QUELM_OK) {
      log(error());
      return false;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      log("offering " + quoted(destinationNames[i]) + " (destination id \"" + ids[i] + "\")");
    }
    return true;
  }

  // One pass over Handoff/: logs each request, oldest first, and reports it handled, which
  // removes its file. False, said in one line, when the app must stop serving.
  bool look() {
    for (;;) {
      quelm_request* taken = nullptr;
      const quelm_status next = quelm_host_next_request(host, &taken);
      const Request request(taken, &quelm_request_free);
      if (next == QUELM_NO_REQUEST) return true;
      // The kit has said so in its own line.
      if (next == QUELM_ERROR_LOCK_LOST) return false;
      if (next != QUELM_OK) {
        // The kit reports a Handoff/ that it cannot use itself; the next look tries again.
        const std::string message = error();
        if (next != QUELM_ERROR_UNSAFE && next != QUELM_ERROR_IO && message != lastFailure) {
          log(message);
        }
        lastFailure = message;
        return true;
      }
      lastFailure.clear();
      log(quelm_request_description(request.get()));
      const quelm_status handled = quelm_host_request_handled(host, request.get());
      // Its file is removed, but not recorded done: the next request tries the journal again.
      if (handled == QUELM_ERROR_JOURNAL) {
        log(error());
      } else if (handled != QUELM_OK) {
        log("stopped serving: " + error());
        return false;
      }
    }
  }

  // Stops every round, and lets go of the container: its heartbeat removed (unless another
  // host wrote one since) and the lock released. Nothing more is taken up or written.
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
    quelm_host_close(host);
    host = nullptr;
  }

  // Failures are the kit's to report, once until they change.
  static void onHeartbeat(HostApp* app) {
    if (app->impl_->host != nullptr) quelm_host_write_heartbeat(app->impl_->host);
  }

  static void onLook(HostApp* app) {
    Impl& impl = *app->impl_;
    if (impl.failed || impl.host == nullptr || impl.look()) return;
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

HostApp::~HostApp() { impl_->stopServing(); }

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

  // The lock is the only thing written before the app knows that no other host serves.
  if (quelm_host_open(impl.container.c_str(), &Impl::report, &impl, &impl.host) != QUELM_OK) {
    impl.log("not serving " + impl.container + ": " + impl.error());
    impl.stopServing();
    return false;
  }
  if (const auto other = impl.anotherHost()) {
    impl.log("not serving " + impl.container + ": " + *other);
    impl.stopServing();
    return false;
  }
  if (!impl.offerDestinations()) {
    impl.stopServing();
    return false;
  }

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
  if (!impl.look()) {
    impl.failed = true;
    impl.stopServing();
    return false;
  }
  // The heartbeat tells that the app takes requests; it is written once it does. The kit
  // says why it cannot be.
  if (quelm_host_write_heartbeat(impl.host) != QUELM_OK) {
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
        // In slices: runMode returns once an input source was handled, not after a timer
        // fired, and a timer's look is where the app finds that it must stop. It answers at
        // once when nothing is scheduled.
        NSDate* slice = [until earlierDate:[NSDate dateWithTimeIntervalSinceNow:0.1]];
        if (![[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode beforeDate:slice]) break;
      }
    }
  }
}

bool HostApp::failed() const { return impl_->failed; }

}  // namespace quelm::host_app
