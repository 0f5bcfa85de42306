// The host application's heartbeat: whether it counts as running.
#pragma once

#include <optional>
#include <string>

namespace quelm::container {

// The liveness window, in seconds.
inline constexpr double heartbeatMaxAge = 15.0;

// True when the heartbeat entry holds one number, a time in seconds since 1970, that is
// less than heartbeatMaxAge old (a time in the future counts). False on every failure.
bool isHostAppRunning();

// The time that heartbeat text already read holds: trimmed of white space, it must be one
// complete number, in seconds since 1970. Absent when it is not. REQUIRES: `text` is valid
// UTF-8.
std::optional<double> heartbeatTime(const std::string& text);

// The decision on heartbeat text already read: true when, trimmed of white space, it is one
// complete number less than heartbeatMaxAge seconds before Date::now(). REQUIRES: `text`
// is valid UTF-8.
bool isHeartbeatFresh(const std::string& text);

// The heartbeat entry's text for the time `secondsSince1970`, as the host application writes
// it: the number with three decimals (milliseconds) and a line break. A number too large for
// that room is written in its shortest form; the text always reads back as the time.
std::string heartbeatText(double secondsSince1970);

}  // namespace quelm::container
