// Extension bundles laid out for one test, around the real extension executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm::testing {

// The principal class that the extension registers.
inline constexpr std::string_view kPrincipalClass = "QuelmFinderExtension";
// The group that testInfoPlist() names and testEntitlementsPlist() grants.
inline constexpr std::string_view kTestAppGroup = "TESTTEAM01.com.mirnovask.quelm";

// `<directory>/<name>.appex` with Contents/Info.plist, Contents/MacOS/QuelmFinderSync and
// Contents/Resources/Entitlements.plist. The executable is a copy (or a hard link) of the
// built extension, QUELM_EXTENSION_EXECUTABLE, not a symbolic link: the extension finds its
// bundle from its own path with symbolic links resolved. The files stay when the object
// goes; `directory` is expected to be a temporary one.
class TestBundle {
 public:
  TestBundle(const std::filesystem::path& directory, std::string_view infoPlist,
             std::string_view entitlementsPlist, std::string_view name = "QuelmFinderSync");

  // The .appex directory.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path executable() const;

 private:
  std::filesystem::path path_;
};

// Copies the built extension executable to `target` (a hard link when the file system
// allows), executable by its owner. Fails the test when it cannot.
void installExtensionExecutable(const std::filesystem::path& target);

// `text` with the characters that XML reserves written as entities.
std::string plistEscape(std::string_view text);

// An XML property list whose top-level dictionary holds `body`, raw plist XML.
std::string plistDocument(std::string_view body);

// The usual Info.plist: CFBundleExecutable, and NSExtension with the extension point and,
// unless absent, NSExtensionPrincipalClass = `principalClass`. `appGroupValue` is the raw
// XML of the QuelmAppGroup value ("<string>G</string>", "<integer>5</integer>", ...);
// absent leaves the key out.
std::string infoPlist(std::optional<std::string_view> principalClass,
                      std::optional<std::string_view> appGroupValue);
// infoPlist naming kPrincipalClass and kTestAppGroup.
std::string testInfoPlist();

// Entitlements with the app sandbox and exactly `groups` as application groups.
std::string entitlementsPlist(const std::vector<std::string>& groups);
// entitlementsPlist granting kTestAppGroup alone.
std::string testEntitlementsPlist();

// The XML property list `xml` in binary form, with every DEL character (U+007F) of its
// texts made a NUL, which XML cannot hold. Each DEL stands in one text; fails the test when
// the binary form does not hold exactly as many.
std::string binaryPlistWithNul(std::string_view xml);

// "<string>" + plistEscape(text) + "</string>".
std::string plistString(std::string_view text);

// The shared container of `group` for an extension run with XDG_DATA_HOME=`xdgDataHome`.
std::filesystem::path groupContainer(const std::filesystem::path& xdgDataHome,
                                     std::string_view group);

}  // namespace quelm::testing
