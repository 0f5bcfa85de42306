// Small pieces of POSIX that both platforms share.
#pragma once

#include <string>
#include <string_view>

namespace quelm::platform::posix {

// Writes all of `bytes` to `fd`, going on after short writes and interrupted calls. False
// when a write fails (errno says why) or makes no progress (errno is then EIO).
bool writeAll(int fd, std::string_view bytes);

// Whether `path` names a directory, following links.
bool isDirectory(const std::string& path);

// `path` without trailing slashes ("/" stays).
std::string withoutTrailingSlashes(std::string path);

}  // namespace quelm::platform::posix
