// The whole-file read that the floors make, shared by the benchmark and the floor process.
#pragma once

#include <cstddef>
#include <string>

namespace quelm::bench {

// Whole-file read as the floor does it: open, fstat, one read of the size fstat gives, close.
// `buffer` keeps spare room past the end for the JSON parser. Answers the bytes read.
std::size_t readFileFloor(const char* path, std::string& buffer);

}  // namespace quelm::bench
