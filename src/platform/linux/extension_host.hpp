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

// Carries out the request on `line` (without its "\n") on `instance` and puts the response
// line, "\n" included, in `response`, or an empty text when no response is owed (a request
// without "id"). Never throws on input: whatever the line holds gets an error response or
// none. The response is written into `response`'s own room: a caller that keeps one string
// for every answer has a large menu's answer written into memory that is already there,
// rather than into fresh pages for each request.
void answerRequest(FIFinderSync& instance, std::string_view line, std::string& response);

// Puts the error response line for a line longer than kMaxRequestLineBytes in `response`.
void answerLineTooLong(std::string& response);

}  // namespace quelm::platform::linux_host
