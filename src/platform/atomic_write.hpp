// What the atomic write leaves in a directory, for those who look into it.
#pragma once

#include <string_view>

namespace quelm::platform {

// Whether `name` is that of a temporary file of the atomic write: beside a file named N it
// is ".N.XXXXXX.tmp", N not empty and X a letter or digit. The name is hidden, and never
// matched by a scan for "*.json" whatever N is. A writer renames its temporary into place
// at once, or removes it when the write fails; one that was killed leaves it behind.
bool isAtomicWriteTemporaryName(std::string_view name);

}  // namespace quelm::platform
