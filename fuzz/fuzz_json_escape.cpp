// Every escaper of JSON strings against the bytewise one, on texts cut from the input at
// each 0xFF byte: the same bytes written and taken, for one text and for the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_escape.hpp"

namespace {

using quelm::platform::json_escape::Escaped;
using quelm::platform::json_escape::Escapers;
using quelm::platform::json_escape::kOverrun;

std::string_view written(const std::vector<char>& out, const Escaped& escaped) {
  return {out.data(), static_cast<std::size_t>(escaped.end - out.data())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\xFF') {
      texts.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  std::size_t room = kOverrun;
  for (const std::string& text : texts) room += 2 * text.size() + 3;

  static const std::vector<Escapers> escapers = quelm::platform::json_escape::availableEscapers();
  const Escapers& reference = escapers.front();
  for (const bool escapeSolidus : {true, false}) {
    std::vector<char> expected(room);
    std::vector<char> actual(room);
    for (const Escapers& other : escapers) {
      for (const std::string& text : texts) {
        const Escaped a = reference.text(text, expected.data(), escapeSolidus);
        const Escaped b = other.text(text, actual.data(), escapeSolidus);
        if (a.taken != b.taken || written(expected, a) != written(actual, b) ||
            (a.mayBeBeyondASCII && !b.mayBeBeyondASCII)) {
          std::abort();
        }
      }
      // The list may end short of the room; the escaper's overrun still lies inside it.
      const std::size_t limit = room - kOverrun;
      const Escaped a =
          reference.textList(texts, expected.data(), expected.data() + limit, escapeSolidus);
      const Escaped b = other.textList(texts, actual.data(), actual.data() + limit, escapeSolidus);
      if (a.taken != b.taken || written(expected, a) != written(actual, b)) std::abort();
    }
  }
  return 0;
}
