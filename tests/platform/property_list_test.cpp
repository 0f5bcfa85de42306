#include "platform/linux/property_list.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/test_bundle.hpp"

namespace quelm::platform {
namespace {

constexpr const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Text</key><string>com.example</string>
  <key>Empty</key><string></string>
  <key>Number</key><integer>-7</integer>
  <key>Real</key><real>1.5</real>
  <key>Yes</key><true/>
  <key>Bytes</key><data>AAE=</data>
  <key>When</key><date>2026-01-02T03:04:05Z</date>
  <key>List</key><array><string>a</string><integer>1</integer></array>
  <key>Nested</key><dict><key>Inner</key><string>x</string></dict>
</dict>
</plist>)";

void expectInfo(const PropertyListValue& info) {
  ASSERT_NE(info.dictionary(), nullptr);
  ASSERT_NE(info.member("Text"), nullptr);
  EXPECT_EQ(*info.member("Text")->text(), "com.example");
  EXPECT_EQ(*info.member("Empty")->text(), "");
  // Other kinds of value keep their type: none of them reads as text.
  for (const char* key : {"Number", "Real", "Yes", "Bytes", "When", "List", "Nested"}) {
    SCOPED_TRACE(key);
    ASSERT_NE(info.member(key), nullptr);
    EXPECT_EQ(info.member(key)->text(), nullptr);
  }
  EXPECT_EQ(std::get<std::int64_t>(info.member("Number")->value), -7);
  EXPECT_EQ(std::get<double>(info.member("Real")->value), 1.5);
  EXPECT_EQ(std::get<bool>(info.member("Yes")->value), true);
  // Data and dates are read past, as values that no lookup takes.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(info.member("Bytes")->value));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(info.member("When")->value));
  EXPECT_EQ(info.member("List")->array()->size(), 2u);
  EXPECT_EQ(*info.member("Nested")->member("Inner")->text(), "x");
  EXPECT_EQ(info.member("Missing"), nullptr);
}

TEST(PropertyListTest, ReadsXMLAndBinaryAlike) {
  const auto fromXML = parsePropertyList(kInfo);
  ASSERT_TRUE(fromXML);
  expectInfo(*fromXML);

  plist_t root = nullptr;
  plist_from_xml(kInfo, static_cast<uint32_t>(std::string_view(kInfo).size()), &root);
  ASSERT_NE(root, nullptr);
  char* binary = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &binary, &length);
  plist_free(root);
  const auto fromBinary = parsePropertyList(std::string_view(binary, length));
  free(binary);
  ASSERT_TRUE(fromBinary);
  expectInfo(*fromBinary);
  EXPECT_EQ(*fromXML, *fromBinary);
}

TEST(PropertyListTest, RefusesWhatIsNoPropertyList) {
  for (const char* bytes : {"", "not a plist", "<plist><dict><key>a</key>", "bplist00"}) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(parsePropertyList(bytes));
  }
}

}  // namespace
}  // namespace quelm::platform

namespace quelm::platform {
namespace {

// The property-list library cuts a text of the binary form at a NUL, and stops the process
// on a dictionary key that holds one. A list with a NUL in any text, in either form, is
// refused as unreadable; a NUL in data is no text and is read.
TEST(PropertyListTest, ATextThatHoldsANulMakesTheListUnreadable) {
  struct {
    const char* name;
    std::string body;  // the top-level dictionary; DEL stands for NUL
  } const cases[] = {
      {"an ASCII text", "<key>K</key><string>T\x7FO</string>"},
      {"a text beyond ASCII",
       "<key>K</key><string>\xC3\x9C\x7F"
       "b</string>"},
      {"a NUL at the end", "<key>K</key><string>T\x7F</string>"},
      {"a key", "<key>K\x7Fx</key><string>v</string>"},
      {"a key beyond ASCII", "<key>\xC3\x9C\x7F</key><string>v</string>"},
      {"a text in an array", "<key>K</key><array><string>T\x7FO</string></array>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xml = "<plist><dict>" + c.body + "</dict></plist>";
    std::string xmlWithNul = xml;
    std::replace(xmlWithNul.begin(), xmlWithNul.end(), '\x7F', '\0');
    EXPECT_TRUE(parsePropertyList(xml)) << "the same list without the NUL is read";
    for (const std::string& bytes : {xmlWithNul, testing::binaryPlistWithNul(xml)}) {
      SCOPED_TRACE(bytes.starts_with("bplist") ? "binary" : "XML");
      EXPECT_FALSE(parsePropertyList(bytes));
    }
  }
}

}  // namespace
}  // namespace quelm::platform
