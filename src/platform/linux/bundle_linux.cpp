#include <limits.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "platform/bundle.hpp"
#include "platform/file_manager.hpp"
#include "platform/linux/main_bundle.hpp"

namespace quelm::platform {
namespace linux_host {

std::string bundleDirectoryOf(std::string_view executable) {
  constexpr std::string_view kExecutableDirectory = "/Contents/MacOS/";
  constexpr std::string_view kBundleSuffix = ".appex";
  const size_t slash = executable.rfind('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view directory = executable.substr(0, slash + 1);
  if (directory.size() <= kExecutableDirectory.size() ||
      !directory.ends_with(kExecutableDirectory)) {
    return {};
  }
  const std::string_view bundle =
      directory.substr(0, directory.size() - kExecutableDirectory.size());
  if (!bundle.ends_with(kBundleSuffix) || bundle.size() == kBundleSuffix.size()) return {};
  return std::string(bundle);
}

std::optional<PropertyListValue> readPropertyListDictionary(const std::string& path) {
  const auto bytes = dataWithContentsOfURL(URL::fileURL(path, DirectoryHint::notDirectory));
  if (!bytes) return std::nullopt;
  std::optional<PropertyListValue> value = parsePropertyList(*bytes);
  if (!value || value->dictionary() == nullptr) return std::nullopt;
  return value;
}

namespace {

// The dictionary at `path`, or an empty one.
PropertyListValue dictionaryOrEmpty(const std::string& path) {
  std::optional<PropertyListValue> value = readPropertyListDictionary(path);
  return value ? std::move(*value) : PropertyListValue{PropertyListDictionary{}};
}

MainBundle loadMainBundle() {
  MainBundle bundle{
      {}, PropertyListValue{PropertyListDictionary{}}, PropertyListValue{PropertyListDictionary{}}};
  char executable[PATH_MAX];
  if (realpath("/proc/self/exe", executable) == nullptr) return bundle;
  bundle.directory = bundleDirectoryOf(executable);
  if (bundle.directory.empty()) return bundle;
  bundle.info = dictionaryOrEmpty(bundle.directory + "/Contents/Info.plist");
  bundle.entitlements =
      dictionaryOrEmpty(bundle.directory + "/Contents/Resources/Entitlements.plist");
  return bundle;
}

}  // namespace

const MainBundle& mainBundle() {
  static const MainBundle bundle = loadMainBundle();
  return bundle;
}

}  // namespace linux_host

std::optional<std::string> mainBundleInfoString(std::string_view key) {
  const PropertyListValue* value = linux_host::mainBundle().info.member(key);
  if (value == nullptr || value->text() == nullptr) return std::nullopt;
  return *value->text();
}

}  // namespace quelm::platform
