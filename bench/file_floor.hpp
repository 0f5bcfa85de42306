// The bare reads and writes that the floors make, shared by the benchmark and the floor
// process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelm::bench {

// Whole-file read as the floor does it: open, fstat, one read of the size fstat gives, close.
// `buffer` keeps spare room past the end for the JSON parser. Answers the bytes read.
std::size_t readFileFloor(const char* path, std::string& buffer);

// Writes all of `bytes` to `fd`, going on after short writes and interrupted calls; false
// when a write fails or makes no progress.
bool writeAllFloor(int fd, std::string_view bytes);

}  // namespace quelm::bench
