#include "platform/json_writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "platform/json_reader.hpp"

namespace quelm::platform {
namespace {

std::optional<std::string> writeString(std::string_view text) {
  JSONWriter writer;
  writer.string(text);
  if (writer.failed()) return std::nullopt;
  return std::string(writer.output());
}

std::optional<std::string> writeNumber(double value) {
  JSONWriter writer;
  writer.number(value);
  if (writer.failed()) return std::nullopt;
  return std::string(writer.output());
}

// Reads back the member "v" of `json` through the JSON reader.
std::optional<std::string> readStringMember(const std::string& json) {
  std::optional<std::string> value;
  const bool read = JSONDecoder::decodeObject(json, [&](const JSONKeyedContainer& object) {
    value = object.decodeString("v");
    return value.has_value();
  });
  return read ? value : std::nullopt;
}

std::optional<double> readNumberMember(const std::string& json) {
  std::optional<double> value;
  const bool read = JSONDecoder::decodeObject(json, [&](const JSONKeyedContainer& object) {
    value = object.decodeDouble("v");
    return value.has_value();
  });
  return read ? value : std::nullopt;
}

TEST(JSONWriterTest, WritesStringsEscapingOnlyWhatItMust) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"/", R"("\/")"},
      {"/Users/jo/My Files/a.txt", R"("\/Users\/jo\/My Files\/a.txt")"},
      {"//", R"("\/\/")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"a\x01z\x1f", R"("a\u0001z\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f", "\"\x7f\""},                // DEL is no control character here
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // beyond ASCII: raw UTF-8
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},  // U+2028, U+2029
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                  // beyond the BMP
      {"\xEF\xBB\xBF", "\"\xEF\xBB\xBF\""},
      {"/\"\\\n\xC3\xA9", R"("\/\"\\\n)"
                          "\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(writeString(c.text), c.json);
    // The reader gives the text back unchanged.
    EXPECT_EQ(readStringMember("{\"v\":" + c.json + "}"), c.text);
  }
}

TEST(JSONWriterTest, LongTextIsEscapedWhole) {
  // Longer than the writer's buffer, with escapes of every length across its edges.
  std::string text;
  std::string json = "\"";
  for (int i = 0; i < 400; ++i) {
    text += "ab/\x01\xC3\xA9";
    json += "ab\\/\\u0001\xC3\xA9";
  }
  json += "\"";
  EXPECT_EQ(writeString(text), json);
  EXPECT_EQ(writeString(text + "\xFF"), std::nullopt);
}

// Every byte value, at every place of a text, with and without the solidus escaped, comes
// out as the rules say, and the bytes around it unchanged.
TEST(JSONWriterTest, EveryByteIsWrittenByTheRulesWhereverItStands) {
  const auto written = [](unsigned char c, bool escapeSolidus) -> std::string {
    switch (c) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '/':
        return escapeSolidus ? "\\/" : "/";
      case '\b':
        return "\\b";
      case '\f':
        return "\\f";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      default:
        break;
    }
    if (c >= 0x20) return std::string(1, static_cast<char>(c));
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
  };
  constexpr std::size_t kLength = 19;
  for (const bool escapeSolidus : {true, false}) {
    for (int value = 0; value < 256; ++value) {
      const auto c = static_cast<unsigned char>(value);
      for (std::size_t at = 0; at < kLength; ++at) {
        std::string text(kLength, 'a');
        text[at] = static_cast<char>(c);
        const std::string expected = "\"" + std::string(at, 'a') + written(c, escapeSolidus) +
                                     std::string(kLength - at - 1, 'a') + "\"";
        std::string out = "[";
        appendJSONString(out, text, escapeSolidus);
        ASSERT_EQ(out, "[" + expected) << "byte " << value << " at " << at;
      }
    }
  }
}

TEST(JSONWriterTest, TextThatIsNotUTF8FailsTheWriter) {
  const char* const cases[] = {
      "\xFF",              // never a UTF-8 byte
      "abc\xC3",           // cut short
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong "/"
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\x80",              // a lone continuation byte
  };
  for (const char* text : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_EQ(writeString(text), std::nullopt);

    JSONWriter asKey;
    asKey.beginObject();
    asKey.key(text);
    asKey.integer(1);
    asKey.endObject();
    EXPECT_TRUE(asKey.failed());
  }
}

TEST(JSONWriterTest, WritesNumbersInShortestRoundTripDigits) {
  struct Case {
    double value;
    const char* json;
  };
  const Case cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {721692800.5, "721692800.5"},
      {725000000.123, "725000000.123"},
      {-978307200.0, "-978307200"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // Digits alone would read as an integer beyond 64 bits, or as a zero without sign.
      {-0.0, "-0.0"},
      {123456789012345678901.0, "1.2345678901234568e+20"},
      {-0x1p63, "-9.223372036854776e+18"},
      {0x1p62, "4611686018427387904"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(writeNumber(c.value), c.json);
    const std::optional<double> read = readNumberMember(std::string("{\"v\":") + c.json + "}");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*read), std::bit_cast<std::uint64_t>(c.value));
  }
}

TEST(JSONWriterTest, EveryFiniteDoubleReadsBackTheSame) {
  std::mt19937_64 bits(20010101);
  int checked = 0;
  while (checked < 20000) {
    const double value = std::bit_cast<double>(bits());
    if (!std::isfinite(value)) continue;
    ++checked;
    const std::optional<std::string> json = writeNumber(value);
    ASSERT_TRUE(json.has_value());
    // Read back through the JSON reader, which holds integers in 64 bits.
    const std::optional<double> back = readNumberMember("{\"v\":" + *json + "}");
    ASSERT_TRUE(back.has_value()) << *json;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(value)) << *json;
  }
}

TEST(JSONWriterTest, NonFiniteNumbersFailTheWriter) {
  const double cases[] = {std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
  for (const double value : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(writeNumber(value), std::nullopt);
  }
}

TEST(JSONWriterTest, WritesCompactNestedValues) {
  JSONWriter writer;
  writer.beginObject();
  writer.key("a");
  writer.integer(std::numeric_limits<std::int64_t>::min());
  writer.key("b");
  writer.beginArray();
  writer.string("x");
  writer.null();
  writer.boolean(true);
  writer.boolean(false);
  writer.unsignedInteger(std::numeric_limits<std::uint64_t>::max());
  writer.beginArray();
  writer.endArray();
  writer.beginObject();
  writer.endObject();
  writer.endArray();
  writer.key("c");
  writer.beginObject();
  writer.key("d");
  writer.number(0.5);
  writer.endObject();
  writer.endObject();
  EXPECT_FALSE(writer.failed());
  EXPECT_EQ(writer.output(),
            R"({"a":-9223372036854775808,"b":["x",null,true,false,18446744073709551615,[],{}],)"
            R"("c":{"d":0.5}})");
}

}  // namespace
}  // namespace quelm::platform
