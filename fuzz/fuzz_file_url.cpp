// File URL parsing and percent decoding: a parsed URL prints and parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quelm::platform::URL;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto url = URL::parse(text)) {
    const std::string path = url->path(false);
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) abort();
    if (URL::parse(url->absoluteString()) != url) abort();
  }
  // Any bytes survive encoding and decoding.
  if (quelm::platform::percentDecode(quelm::platform::percentEncodePath(text)) != text) abort();
  return 0;
}
