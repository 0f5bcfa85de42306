#include "host_kit/request_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cmath>
#include <set>
#include <utility>

#include "platform/atomic_write.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace quelm::host_kit {
namespace {

constexpr std::string_view kSuffix = ".json";
constexpr std::size_t kUUIDLength = 36;

bool endsWithJSONInAnyCase(std::string_view name) {
  if (name.size() < kSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  return strncasecmp(tail.data(), kSuffix.data(), kSuffix.size()) == 0;
}

RequestRead::Identity identityFrom(const struct stat& status) {
#ifdef __APPLE__
  const struct timespec& changed = status.st_ctimespec;
#else
  const struct timespec& changed = status.st_ctim;
#endif
  return {status.st_dev, status.st_ino, status.st_size,
          static_cast<long long>(changed.tv_sec) * 1000000000LL + changed.tv_nsec};
}

RequestRead setAside(std::string reason) {
  return {RequestRead::Kind::setAside, std::move(reason)};
}

// The file name's UUID, when the name is the writer's: the upper-case text form and ".json".
std::optional<platform::UUID> uuidOfName(std::string_view name) {
  if (name.size() != kUUIDLength + kSuffix.size() || !name.ends_with(kSuffix)) return {};
  const std::string_view stem = name.substr(0, kUUIDLength);
  const std::optional<platform::UUID> id = platform::UUID::fromString(stem);
  if (!id || id->uuidString() != stem) return {};
  return id;
}

}  // namespace

NameKind kindOfName(std::string_view name) {
  if (platform::isAtomicWriteTemporaryName(name)) return NameKind::temporary;
  return endsWithJSONInAnyCase(name) ? NameKind::candidate : NameKind::other;
}

RequestRead readRequestBytes(const std::string& name, const std::string& bytes) {
  const std::optional<platform::UUID> nameID = uuidOfName(name);
  if (!nameID) return setAside("its name is not a request's (an upper-case UUID and .json)");
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  // simdjson checks the whole text: strict JSON in UTF-8, one value and nothing after it.
  if (const auto error = parser.parse(bytes).get(document)) {
    return setAside(std::string("not JSON: ") + simdjson::error_message(error));
  }
  simdjson::dom::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) return setAside("not a JSON object");

  // Readers differ on which of two members of one name wins: a request naming one twice
  // means different things to different hosts.
  std::set<std::string_view> seen;
  std::optional<simdjson::dom::element> idValue, pathsValue, destinationValue, dateValue;
  for (const simdjson::dom::key_value_pair field : object) {
    if (!seen.insert(field.key).second) {
      return setAside("the member name " + platform::quotedForTerminal(field.key) +
                      " stands twice");
    }
    if (field.key == "id") idValue = field.value;
    if (field.key == "paths") pathsValue = field.value;
    if (field.key == "destinationID") destinationValue = field.value;
    if (field.key == "date") dateValue = field.value;
  }

  Request request;
  request.file = name;
  request.id = nameID->uuidString();
  std::string_view idText;
  if (!idValue || idValue->get_string().get(idText) != simdjson::SUCCESS) {
    return setAside("\"id\" is missing or not a string");
  }
  const std::optional<platform::UUID> id = platform::UUID::fromString(idText);
  if (!id) return setAside("\"id\" is not a UUID");
  if (!(*id == *nameID)) return setAside("\"id\" is not the id that the file's name gives");

  simdjson::dom::array paths;
  if (!pathsValue || pathsValue->get_array().get(paths) != simdjson::SUCCESS) {
    return setAside("\"paths\" is missing or not an array");
  }
  if (paths.size() == 0) return setAside("\"paths\" is empty");
  for (const simdjson::dom::element element : paths) {
    std::string_view path;
    if (element.get_string().get(path) != simdjson::SUCCESS) {
      return setAside("a path is not a string");
    }
    if (path.empty() || path.front() != '/') return setAside("a path is not absolute");
    // A C or Foundation reader would end the path at the NUL, and act on another file.
    if (path.find('\0') != std::string_view::npos) return setAside("a path holds a NUL");
    request.pathStarts.push_back(request.pathBytes.size());
    request.pathBytes.append(path);
    request.pathBytes.push_back('\0');
  }

  if (destinationValue && !destinationValue->is_null()) {
    std::string_view destination;
    if (destinationValue->get_string().get(destination) != simdjson::SUCCESS) {
      return setAside("\"destinationID\" is neither a string nor null");
    }
    if (destination.find('\0') != std::string_view::npos) {
      return setAside("\"destinationID\" holds a NUL");
    }
    request.destinationID = std::string(destination);
  }

  double date = 0;
  if (!dateValue || dateValue->get_double().get(date) != simdjson::SUCCESS) {
    return setAside("\"date\" is missing or not a number");
  }
  if (!std::isfinite(date)) return setAside("\"date\" is not finite");
  request.date = date;
  return {RequestRead::Kind::request, {}, std::move(request)};
}

RequestRead readRequestFile(int directory, const std::string& name) {
  struct stat status;
  if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {RequestRead::Kind::vanished, {}};
    return {RequestRead::Kind::stays, std::string("cannot be looked at: ") + strerror(errno)};
  }
  // Nothing but a regular file is opened: a FIFO or a socket says nothing by being opened.
  if (S_ISLNK(status.st_mode)) return setAside("a symbolic link");
  if (!S_ISREG(status.st_mode)) return setAside("not a regular file");
  if (static_cast<std::uintmax_t>(status.st_size) > kMaxRequestBytes) {
    RequestRead read = setAside("larger than 64 MiB, more than any request");
    read.identity = identityFrom(status);
    return read;
  }
  const platform::FileDescriptor file(
      openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    if (errno == ENOENT) return {RequestRead::Kind::vanished, {}};
    if (errno == ELOOP) return setAside("a symbolic link");
    return {RequestRead::Kind::stays, std::string("cannot be read: ") + strerror(errno)};
  }
  if (fstat(file.get(), &status) != 0) {
    return {RequestRead::Kind::stays, std::string("cannot be read: ") + strerror(errno)};
  }
  if (!S_ISREG(status.st_mode)) return setAside("not a regular file");
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > kMaxRequestBytes) return setAside("larger than 64 MiB, more than any request");
      bytes.resize(std::min(bytes.size() * 2, kMaxRequestBytes + 1));
    }
    const ssize_t n = read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {RequestRead::Kind::stays, std::string("cannot be read: ") + strerror(errno)};
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  RequestRead read = readRequestBytes(name, bytes);
  read.identity = identityFrom(status);
  return read;
}

std::optional<RequestRead::Identity> identityOf(int directory, const std::string& name) {
  struct stat status;
  if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identityFrom(status);
}

}  // namespace quelm::host_kit
