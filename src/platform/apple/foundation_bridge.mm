#import "platform/apple/foundation_bridge.h"

namespace quelm::platform::apple {

NSString* nsString(std::string_view bytes) {
  if (bytes.empty()) return @"";
  return [[NSString alloc] initWithBytes:bytes.data()
                                  length:bytes.size()
                                encoding:NSUTF8StringEncoding];
}

std::string stdString(NSString* text) {
  if (text == nil) return {};
  // Not UTF8String, which stops at the first NUL character. Only a string holding an
  // unpaired surrogate has no UTF-8 form; such a surrogate becomes a replacement here.
  return stdBytes([text dataUsingEncoding:NSUTF8StringEncoding allowLossyConversion:YES]);
}

std::string stdBytes(NSData* data) {
  // An empty NSData may have no bytes pointer at all.
  if (data.length == 0) return {};
  return std::string(static_cast<const char*>(data.bytes), data.length);
}

NSURL* nsURL(const URL& url) {
  const std::string path = url.path(false);
  if (path.find('\0') != std::string::npos) return nil;
  NSString* text = nsString(path);
  if (text == nil) return nil;
  return [NSURL fileURLWithPath:text isDirectory:url.hasDirectoryPath() ? YES : NO];
}

std::optional<URL> platformURL(NSURL* url) {
  if (url == nil || !url.fileURL) return std::nullopt;
  // `path` drops a directory URL's trailing "/"; the hint puts it back.
  const std::string path = stdString(url.path);
  if (path.empty() || path.front() != '/') return std::nullopt;
  return URL::fileURL(
      path, url.hasDirectoryPath ? DirectoryHint::isDirectory : DirectoryHint::notDirectory);
}

}  // namespace quelm::platform::apple
