#include "platform/text.hpp"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quelm::platform {
namespace {

TEST(TextTest, TrimmingDropsExactlyWhiteSpaceAndNewlines) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\n\v\f\r 12 \r\n", "12"},
      {"\u00A0\u2003\u3000x\u2028\u2029\u0085", "x"},  // Zs, Zl, Zp and NEL
      {"\u200Bx\u200B", "\u200Bx\u200B"},              // a format character, not white space
      {"\uFEFFx", "\uFEFFx"},                          // nor is a byte-order mark
      {" a b ", "a b"},                                // inner white space stays
      {" \t ", ""},
      {std::string(" 1\0 2 ", 6), std::string("1\0 2", 4)},  // NUL is not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimmingWhitespacesAndNewlines(c.text), c.trimmed);
  }
}

TEST(TextTest, ValidUTF8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"Z\u00FCrich \U0001F600", true},
      {"\xFF", false},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(isValidUTF8(c.bytes), c.valid);
  }
}

TEST(TextTest, QuotedForTerminalEscapesWhatATerminalWouldNotShow) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Ünïcödé 📁 /a b", R"("Ünïcödé 📁 /a b")"},                  // shown as itself
      {"\"\\", R"("\"\\")"},                                      // as JSON
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},                          // the usual escapes
      {std::string("\0\x1b\x7f", 3), R"("\u0000\u001b\u007f")"},  // Cc
      {"\u0085\u009f", R"("\u0085\u009f")"},                      // C1 controls are Cc too
      {"a\u202eb\u200bc\uFEFF", R"("a\u202eb\u200bc\ufeff")"},    // Cf
      {"\u2028\u2029", R"("\u2028\u2029")"},                      // Zl, Zp
      {"\U000E0041", R"("\udb40\udc41")"},                        // Cf beyond the first plane
      {"a\xffz\xc3", R"("a\ufffdz\ufffd")"},                      // not UTF-8
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},                // a surrogate, byte by byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quotedForTerminal(c.text), c.quoted);
  }
}

// Generates a locale whose decimal mark is a comma into a temporary directory, so that the
// test does not depend on the machine's configured locales.
class CommaLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string command = "localedef -i de_DE -f UTF-8 '" +
                                (dir_.path() / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << "localedef (package locales) is needed";
    setenv("LOCPATH", dir_.path().c_str(), 1);
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  }
  void TearDown() override {
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
  }

  testing::TempDir dir_;
};

TEST_F(CommaLocaleTest, StrtodUsesThePOSIXSyntaxWhateverTheLocale) {
  // The process locale really reads a comma as the decimal mark.
  ASSERT_EQ(strtod("1,5", nullptr), 1.5);

  struct Case {
    const char* text;
    double value;
    size_t consumed;
  };
  const Case cases[] = {
      {"1700000000.5", 1700000000.5, 12},
      {"1,5", 1.0, 1},
      {"+1.7e9", 1.7e9, 6},
      {"0x1p4", 16.0, 5},
      {"-.5", -0.5, 3},
      {"5.", 5.0, 2},
      {"1e400", HUGE_VAL, 5},
      {"Infinity", INFINITY, 8},
      {"1 000", 1.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char* end = nullptr;
    EXPECT_EQ(strtodPOSIX(c.text, &end), c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
  }
  char* end = nullptr;
  EXPECT_TRUE(std::isnan(strtodPOSIX("nan(0x_1)", &end)));
  EXPECT_EQ(*end, '\0');
}

TEST(StrtodTest, DecimalDigitsReadAsStrtodReadsThem) {
  // Plain decimals take a faster way than strtod; they must come out the same, to the bit,
  // and end in the same place, whatever the number of digits or what follows them.
  const locale_t posix = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::mt19937_64 random(11);
  std::vector<std::string> texts = {"0",
                                    "0.",
                                    ".5",
                                    ".",
                                    "00012.50",
                                    "1797442736.544024",
                                    "4.9406564584124654e-324",
                                    std::string(400, '9'),
                                    "0." + std::string(400, '0') + "1",
                                    "12.5x",
                                    "7.e"};
  for (int i = 0; i < 2000; ++i) {
    std::string text = std::to_string(random() >> (random() % 64));
    if (random() % 2 == 0) text += "." + std::to_string(random());
    if (random() % 4 == 0) text += " trailing";
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    char* expectedEnd = nullptr;
    const double expected = strtod_l(text.c_str(), &expectedEnd, posix);
    char* end = nullptr;
    const double value = strtodPOSIX(text.c_str(), &end);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(value), std::bit_cast<std::uint64_t>(expected));
    EXPECT_EQ(end, expectedEnd);
  }
  freelocale(posix);
}

}  // namespace
}  // namespace quelm::platform
