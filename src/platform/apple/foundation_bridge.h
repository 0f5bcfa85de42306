// Conversions between the platform interface's values and Foundation's objects, shared by
// the macOS implementation of the platform.
#pragma once

#import <Foundation/Foundation.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace quelm::platform::apple {

// `bytes` as text, or nil when they are not valid UTF-8.
NSString* nsString(std::string_view bytes);

// The UTF-8 form of `text`, NUL characters included; empty for nil.
std::string stdString(NSString* text);

// The bytes of `data`; empty for nil.
std::string stdBytes(NSData* data);

// The file URL of `url`'s path, a directory URL exactly when `url` is one; nil when the
// path holds a NUL or is not valid UTF-8, which no Foundation path can be.
NSURL* nsURL(const URL& url);

// The path of a file URL, with percent escapes decoded, as a URL of the platform interface;
// a directory URL keeps its trailing "/". Absent for nil, and for a URL that is not a file
// URL or has no absolute path.
std::optional<URL> platformURL(NSURL* url);

}  // namespace quelm::platform::apple
