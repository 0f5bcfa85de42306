// The current time, with one seam for tests.
#pragma once

namespace quelm::platform {

// Seconds between 1970-01-01 and 2001-01-01, both 00:00:00 UTC.
inline constexpr double kTimeIntervalBetween1970AndReferenceDate = 978307200.0;

// A point in time, as Foundation's Date holds it.
class Date {
 public:
  // Date.now: the wall-clock time, or the fixed time a test has set.
  static Date now();

  static Date withTimeIntervalSince1970(double seconds) { return Date(seconds); }

  double timeIntervalSince1970() const { return sinceUnixEpoch_; }
  double timeIntervalSinceReferenceDate() const {
    return sinceUnixEpoch_ - kTimeIntervalBetween1970AndReferenceDate;
  }

 private:
  explicit Date(double sinceUnixEpoch) : sinceUnixEpoch_(sinceUnixEpoch) {}
  double sinceUnixEpoch_;
};

// While alive, Date::now() answers `secondsSince1970` on every thread. Not nestable.
class ScopedFixedClockForTesting {
 public:
  explicit ScopedFixedClockForTesting(double secondsSince1970);
  ~ScopedFixedClockForTesting();
  ScopedFixedClockForTesting(const ScopedFixedClockForTesting&) = delete;
  ScopedFixedClockForTesting& operator=(const ScopedFixedClockForTesting&) = delete;
};

}  // namespace quelm::platform
