// The host application's heartbeat: whether it counts as running.
#pragma once

namespace quelm::container {

// The liveness window, in seconds.
inline constexpr double heartbeatMaxAge = 15.0;

// True when the heartbeat entry holds one number, a time in seconds since 1970, that is
// less than heartbeatMaxAge old (a time in the future counts). False on every failure.
bool isHostAppRunning();

}  // namespace quelm::container
