// The extension host protocol: JSON-RPC 2.0 requests, one per line, served for one
// instance of the principal class.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/finder_sync.hpp"

namespace quelm::platform::linux_host {

class ExtensionHost {
 public:
  explicit ExtensionHost(std::unique_ptr<FIFinderSync> instance);
  // Destroys the instance.
  ~ExtensionHost();
  ExtensionHost(const ExtensionHost&) = delete;
  ExtensionHost& operator=(const ExtensionHost&) = delete;

  // Carries out the request on `line` (without its "\n") and answers the response line,
  // "\n" included, or an empty text when no response is owed (a request without "id").
  // Never throws on input: whatever the line holds gets an error response or none.
  std::string handle(std::string_view line);

  // The error response line for a line too long to be read.
  std::string lineTooLong();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelm::platform::linux_host
