// What the host application keeps in the shared container, as tests lay it out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "support/extension_process.hpp"

namespace quelm::testing {

// A heartbeat holding the wall-clock time `secondsFromNow` away from now.
inline std::string heartbeatText(double secondsFromNow) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char text[64];
  std::snprintf(text, sizeof text, "%.3f\n", now + secondsFromNow);
  return text;
}

// destinations.json holding one destination per name, with the ids "id-0", "id-1", ...
inline std::string destinationsJSON(const std::vector<std::string>& names) {
  std::string json = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) json += ",";
    json += R"({"id":)" + tools::jsonString("id-" + std::to_string(i)) + R"(,"name":)" +
            tools::jsonString(names[i]) + "}";
  }
  return json + "]";
}

}  // namespace quelm::testing
