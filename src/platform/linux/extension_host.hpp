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
// line, "\n" included, in `response`, in its own memory; empty when no response is owed (a
// request without "id"). Never throws on input: a bad line gets an error response or none.
void answerRequest(FIFinderSync& instance, std::string_view line, std::string& response);

// Puts the error response line for a line longer than kMaxRequestLineBytes in `response`.
void answerLineTooLong(std::string& response);

}  // namespace quelm::platform::linux_host
