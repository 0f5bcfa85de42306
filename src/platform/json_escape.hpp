// The inner loops of the JSON writer's strings: copying text between quotes with a
// backslash before each character that must have one. The writer takes the fastest set of
// escapers that the processor runs; every set writes the same bytes, which the tests compare.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelm::platform::json_escape {

// Bytes past the end of its output that an escaper may overwrite with bytes of no meaning.
// The caller must own them, as it does when it writes into Data's room and padding.
inline constexpr std::size_t kOverrun = 64;

// What an escaper did.
struct Escaped {
  std::size_t taken;      // bytes (or, for a list, texts) taken from the start
  char* end;              // one past the last byte written
  bool mayBeBeyondASCII;  // false only when every byte taken is ASCII
};

// Copies `text` to `out`, writing a backslash before each '"', '\\' and, when
// `escapeSolidus`, '/'. It stops at the end of the text or before its first control
// character (below 0x20), which it leaves to the caller. It writes at most two bytes for
// each byte that it takes.
using TextEscaper = Escaped (*)(std::string_view text, char* out, bool escapeSolidus);

// The most bytes that a text of `size` bytes takes in a list, every byte escaped: "text",
inline constexpr std::size_t longestInList(std::size_t size) { return 2 * size + 3; }

// Writes each of `texts` as a text escaper does, between quotes and followed by a comma
// ("text",), into `out` up to `limit`. It stops before the first text that holds a control
// character, of which it writes nothing, and before the first text whose longest form
// (longestInList) would pass `limit`.
using TextListEscaper = Escaped (*)(std::span<const std::string> texts, char* out, char* limit,
                                    bool escapeSolidus);

struct Escapers {
  const char* name;
  TextEscaper text;
  TextListEscaper textList;
};

// The fastest escapers that this processor runs, chosen once.
const Escapers& fastestEscapers();

// Every set of escapers that this build has and this processor runs, the bytewise one (which
// runs everywhere) first.
std::vector<Escapers> availableEscapers();

}  // namespace quelm::platform::json_escape
