#include "platform/uuid.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <string>

namespace quelm::platform {
namespace {

// True when `text` is 36 characters of upper-case hexadecimal digits in groups of
// 8-4-4-4-12.
bool isUpperCaseTextForm(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (text[i] == '-')) return false;
    if (!hyphen && !(std::isdigit(static_cast<unsigned char>(text[i])) ||
                     (text[i] >= 'A' && text[i] <= 'F'))) {
      return false;
    }
  }
  return true;
}

TEST(UUIDTest, RandomIsVersion4WithUpperCaseTextForm) {
  for (int i = 0; i < 200; ++i) {
    const UUID uuid = UUID::random();
    SCOPED_TRACE(uuid.uuidString());
    EXPECT_EQ(uuid.bytes()[6] >> 4, 4) << "version";
    EXPECT_EQ(uuid.bytes()[8] >> 6, 0b10) << "variant";
    EXPECT_TRUE(isUpperCaseTextForm(uuid.uuidString()));
    EXPECT_EQ(uuid.uuidString()[14], '4');
    EXPECT_EQ(UUID::fromString(uuid.uuidString()), uuid);
  }
}

TEST(UUIDTest, RandomUUIDsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) EXPECT_TRUE(seen.insert(UUID::random().uuidString()).second);
}

TEST(UUIDTest, TextFormHoldsTheBytesInOrder) {
  const std::optional<UUID> uuid = UUID::fromString("00112233-4455-6677-8899-AABBCCDDEEFF");
  ASSERT_TRUE(uuid.has_value());
  const std::array<std::uint8_t, 16> expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(uuid->bytes(), expected);
  EXPECT_EQ(uuid->uuidString(), "00112233-4455-6677-8899-AABBCCDDEEFF");
}

TEST(UUIDTest, FromString) {
  constexpr const char* kUpper = "9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B7";
  struct Case {
    const char* text;
    bool valid;  // when valid, it is the same UUID as kUpper
  };
  const Case cases[] = {
      {"9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B7", true},
      {"9c1f4e2a-5b7d-4e8f-a0b1-c2d3e4f5a6b7", true},
      {"9c1F4e2A-5B7d-4E8f-A0b1-c2D3e4F5a6B7", true},
      {"", false},
      {"9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B", false},    // 35 characters
      {"9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B70", false},  // 37 characters
      {"9C1F4E2A5B7D4E8FA0B1C2D3E4F5A6B7", false},       // no hyphens
      {"9C1F4E2A-5B7D-4E8F-A0B1C-2D3E4F5A6B7", false},   // hyphen moved
      {"9C1F4E2-A5B7D-4E8F-A0B1-C2D3E4F5A6B7", false},
      {"9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6G7", false},  // not a hexadecimal digit
      {"9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6 7", false},
      {"9C1F4E2A-5B7D-4E8F-A0B1+C2D3E4F5A6B7", false},
      {"{9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B}", false},
      {" 9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B", false},
      {"9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B\n", false},
      {"9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6\xC3\xA9", false},
      {"------------------------------------", false},
  };
  const std::optional<UUID> upper = UUID::fromString(kUpper);
  ASSERT_TRUE(upper.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<UUID> uuid = UUID::fromString(c.text);
    EXPECT_EQ(uuid.has_value(), c.valid);
    if (uuid) {
      EXPECT_EQ(*uuid, *upper);
      EXPECT_EQ(uuid->uuidString(), kUpper);
    }
  }
  // A NUL inside the text is no hexadecimal digit.
  EXPECT_FALSE(
      UUID::fromString(std::string_view("9C1F4E2A-5B7D-4E8F-A0B1-C2D3E4F5A6B\0", 36)).has_value());
}

}  // namespace
}  // namespace quelm::platform
