// What a host reads from a request file: any bytes give a request or a reason, and a request
// read holds what a request must: absolute paths without NUL, a finite date, an id equal to
// the file's name.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_kit/request_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name = "A0000000-0000-4000-8000-000000000001.json";
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const quelm::host_kit::RequestRead read = quelm::host_kit::readRequestBytes(name, bytes);
  if (read.kind != quelm::host_kit::RequestRead::Kind::request) {
    if (read.reason.empty()) std::abort();
    return 0;
  }
  const quelm::host_kit::Request& request = *read.request;
  if (request.file != name || request.id != name.substr(0, 36)) std::abort();
  if (request.pathCount() == 0 || !std::isfinite(request.date)) std::abort();
  for (std::size_t i = 0; i < request.pathCount(); ++i) {
    const char* path = request.path(i);
    if (path[0] != '/') std::abort();
    // Each path ends at its own NUL, before the next begins.
    const std::size_t end =
        i + 1 < request.pathCount() ? request.pathStarts[i + 1] : request.pathBytes.size();
    if (request.pathStarts[i] + std::strlen(path) + 1 != end) std::abort();
  }
  return 0;
}
