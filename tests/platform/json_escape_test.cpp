#include "platform/json_escape.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace quelm::platform::json_escape {
namespace {

// What an escaper must write for `text`: the bytes before its first control character, a
// backslash before each '"', '\\' and (when asked) '/'.
std::string expectedEscape(std::string_view text, bool escapeSolidus) {
  std::string out;
  for (const char byte : text) {
    if (static_cast<unsigned char>(byte) < 0x20) break;
    if (byte == '"' || byte == '\\' || (byte == '/' && escapeSolidus)) out += '\\';
    out += byte;
  }
  return out;
}

std::size_t bytesBeforeControl(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20) ++i;
  return i;
}

// Texts of every length up to a few blocks, mostly plain with escapes, bytes beyond ASCII
// and now and then a control character, at every position across the 32- and 64-byte edges.
std::vector<std::string> sampleTexts() {
  std::mt19937 random(7);
  const std::string alphabet = "ab/\"\\\x7f\xc3\xa9 ~";
  std::vector<std::string> texts;
  for (std::size_t length = 0; length <= 200; ++length) {
    for (int variant = 0; variant < 6; ++variant) {
      std::string text;
      for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
      if (variant == 1 && length > 0) text[random() % length] = static_cast<char>(random() % 0x20);
      if (variant == 2) text = std::string(length, '/');
      if (variant == 3) text = std::string(length, 'x');
      texts.push_back(std::move(text));
    }
  }
  return texts;
}

// Room for the output of an escaper, with the bytes past it that it may overwrite, and a
// fence beyond those that it must leave alone.
struct Output {
  explicit Output(std::size_t size) : bytes(size + kOverrun + kFence, kUnwritten), room(size) {}
  char* begin() { return bytes.data(); }
  bool fenceIntact() const {
    for (std::size_t i = room + kOverrun; i < bytes.size(); ++i) {
      if (bytes[i] != kUnwritten) return false;
    }
    return true;
  }
  static constexpr std::size_t kFence = 64;
  static constexpr char kUnwritten = '\x55';
  std::vector<char> bytes;
  std::size_t room;
};

TEST(JSONEscapeTest, EveryEscaperWritesWhatTheFormatSays) {
  for (const Escapers& escapers : availableEscapers()) {
    SCOPED_TRACE(escapers.name);
    for (const bool escapeSolidus : {true, false}) {
      for (const std::string& text : sampleTexts()) {
        SCOPED_TRACE(::testing::PrintToString(text));
        Output out(2 * text.size());
        const Escaped escaped = escapers.text(text, out.begin(), escapeSolidus);
        const std::size_t taken = bytesBeforeControl(text);
        ASSERT_EQ(escaped.taken, taken);
        const std::string expected = expectedEscape(text, escapeSolidus);
        ASSERT_EQ(std::string(out.begin(), escaped.end), expected);
        ASSERT_TRUE(out.fenceIntact());
        bool beyondASCII = false;
        for (std::size_t i = 0; i < taken; ++i) beyondASCII |= (text[i] & 0x80) != 0;
        ASSERT_TRUE(escaped.mayBeBeyondASCII || !beyondASCII);
      }
    }
  }
}

TEST(JSONEscapeTest, ListEscapersWriteEachTextAndStopBeforeAControlCharacter) {
  const std::vector<std::string> texts = sampleTexts();
  for (const Escapers& escapers : availableEscapers()) {
    SCOPED_TRACE(escapers.name);
    std::size_t done = 0;
    while (done < texts.size()) {
      const std::span<const std::string> left(texts.data() + done, texts.size() - done);
      std::size_t room = 0;
      for (const std::string& text : left) room += 2 * text.size() + 3;
      Output out(room);
      const Escaped escaped = escapers.textList(left, out.begin(), out.begin() + room, true);
      std::string expected;
      std::size_t taken = 0;
      while (taken < left.size() && bytesBeforeControl(left[taken]) == left[taken].size()) {
        expected += '"' + expectedEscape(left[taken], true) + "\",";
        ++taken;
      }
      ASSERT_EQ(escaped.taken, taken) << "from text " << done;
      ASSERT_EQ(std::string(out.begin(), escaped.end), expected) << "from text " << done;
      ASSERT_TRUE(out.fenceIntact());
      done += taken + 1;  // past the text with the control character
    }

    // Texts of solidi alone take their longest form; the room holds three of them, and not
    // quite four.
    const std::vector<std::string> list = {"//", std::string(100, '/'), "/", "/", "/"};
    const std::size_t room = (2 * 2 + 3) + (2 * 100 + 3) + (2 * 1 + 3) + 4;
    Output out(room);
    const Escaped escaped = escapers.textList(list, out.begin(), out.begin() + room, true);
    EXPECT_EQ(escaped.taken, 3u);
    std::string expected;
    for (std::size_t i = 0; i < 3; ++i) expected += '"' + expectedEscape(list[i], true) + "\",";
    EXPECT_EQ(std::string(out.begin(), escaped.end), expected);
  }
}

TEST(JSONEscapeTest, NoByteBeyondTheTextIsRead) {
  // Each text ends where a page ends, before a page that cannot be read.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
  char* const pageEnd = static_cast<char*>(pages) + page;
  for (const Escapers& escapers : availableEscapers()) {
    SCOPED_TRACE(escapers.name);
    for (std::size_t length = 0; length <= 130; ++length) {
      char* const text = pageEnd - length;
      std::memset(text, '/', length);
      Output out(2 * length);
      const std::string_view view(text, length);
      EXPECT_EQ(escapers.text(view, out.begin(), true).taken, length);
    }
  }
  munmap(pages, 2 * page);
}

}  // namespace
}  // namespace quelm::platform::json_escape
