// The extension host protocol: JSON-RPC 2.0 requests, one per line, carried out on one
// instance of the principal class.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/finder_sync.hpp"

namespace quelm::platform::linux_host {

// A request line longer than this is refused without being parsed.
inline constexpr std::size_t kMaxRequestLineBytes = std::size_t{64} << 20;

// Carries out the request on `line` (without its "\n") on `instance` and answers the
// response line, "\n" included, or an empty text when no response is owed (a request
// without "id"). Never throws on input: whatever the line holds gets an error response or
// none.
std::string answerRequest(FIFinderSync& instance, std::string_view line);

// The error response line for a line longer than kMaxRequestLineBytes.
std::string lineTooLongResponse();

}  // namespace quelm::platform::linux_host
