#include "platform/date.hpp"

#include <atomic>
#include <chrono>
#include <cmath>

namespace quelm::platform {
namespace {

// NaN when no test has fixed the clock.
std::atomic<double> fixedNow{std::nan("")};

}  // namespace

Date Date::now() {
  const double fixed = fixedNow.load(std::memory_order_relaxed);
  if (!std::isnan(fixed)) return Date(fixed);
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return Date(std::chrono::duration<double>(sinceEpoch).count());
}

ScopedFixedClockForTesting::ScopedFixedClockForTesting(double secondsSince1970) {
  fixedNow.store(secondsSince1970, std::memory_order_relaxed);
}

ScopedFixedClockForTesting::~ScopedFixedClockForTesting() {
  fixedNow.store(std::nan(""), std::memory_order_relaxed);
}

}  // namespace quelm::platform
