#include "support/test_bundle.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>

#include "support/temp_dir.hpp"

namespace quelm::testing {

namespace fs = std::filesystem;

TestBundle::TestBundle(const fs::path& directory, std::string_view infoPlistText,
                       std::string_view entitlementsPlistText, std::string_view name)
    : path_(directory / (std::string(name) + ".appex")) {
  writeFile(path_ / "Contents" / "Info.plist", infoPlistText);
  writeFile(path_ / "Contents" / "Resources" / "Entitlements.plist", entitlementsPlistText);
  installExtensionExecutable(executable());
}

fs::path TestBundle::executable() const { return path_ / "Contents" / "MacOS" / "QuelmFinderSync"; }

void installExtensionExecutable(const fs::path& target) {
  const fs::path source = QUELM_EXTENSION_EXECUTABLE;
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  fs::remove(target, error);
  fs::create_hard_link(source, target, error);
  if (error) {
    error.clear();
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    if (error) {
      ADD_FAILURE() << "cannot copy " << source << " to " << target << ": " << error.message();
      return;
    }
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::add, error);
    if (error) ADD_FAILURE() << "cannot make " << target << " executable: " << error.message();
  }
}

std::string plistEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string plistDocument(std::string_view body) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n") +
         std::string(body) + "</dict>\n</plist>\n";
}

std::string binaryPlistWithNul(std::string_view xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (root == nullptr) {
    ADD_FAILURE() << "not a property list: " << xml;
    return {};
  }
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  plist_free(root);
  std::string binary(bytes, length);
  free(bytes);
  // A text of ASCII holds the DEL as the byte 0x7F, one of UTF-16 as 0x00 0x7F. The objects
  // stand between the 8-byte header and the offset table, whose place ends the trailer; no
  // other object of a small list, with no number in it, holds that byte, which the count
  // checks.
  std::size_t offsetTable = 0;
  for (std::size_t i = binary.size() - 8; i < binary.size(); ++i) {
    offsetTable = offsetTable << 8 | static_cast<unsigned char>(binary[i]);
  }
  const auto objects = binary.begin() + 8;
  const auto objectsEnd = binary.begin() + static_cast<std::ptrdiff_t>(offsetTable);
  if (std::count(objects, objectsEnd, '\x7F') != std::count(xml.begin(), xml.end(), '\x7F')) {
    ADD_FAILURE() << "the binary form holds 0x7F elsewhere than in its texts";
  }
  std::replace(objects, objectsEnd, '\x7F', '\0');
  return binary;
}

std::string plistString(std::string_view text) {
  return "<string>" + plistEscape(text) + "</string>";
}

std::string infoPlist(std::optional<std::string_view> principalClass,
                      std::optional<std::string_view> appGroupValue) {
  std::string body =
      "<key>CFBundleExecutable</key><string>QuelmFinderSync</string>\n"
      "<key>CFBundleIdentifier</key><string>com.mirnovask.quelm.FinderSync</string>\n"
      "<key>NSExtension</key>\n<dict>\n"
      "<key>NSExtensionPointIdentifier</key><string>com.apple.FinderSync</string>\n";
  if (principalClass) {
    body += "<key>NSExtensionPrincipalClass</key>" + plistString(*principalClass) + "\n";
  }
  body += "</dict>\n";
  if (appGroupValue) body += "<key>QuelmAppGroup</key>" + std::string(*appGroupValue) + "\n";
  return plistDocument(body);
}

std::string testInfoPlist() { return infoPlist(kPrincipalClass, plistString(kTestAppGroup)); }

std::string entitlementsPlist(const std::vector<std::string>& groups) {
  std::string body =
      "<key>com.apple.security.app-sandbox</key><true/>\n"
      "<key>com.apple.security.application-groups</key>\n<array>\n";
  for (const std::string& group : groups) body += plistString(group) + "\n";
  body += "</array>\n";
  return plistDocument(body);
}

std::string testEntitlementsPlist() { return entitlementsPlist({std::string(kTestAppGroup)}); }

fs::path groupContainer(const fs::path& xdgDataHome, std::string_view group) {
  return xdgDataHome / "group-containers" / std::string(group);
}

}  // namespace quelm::testing
