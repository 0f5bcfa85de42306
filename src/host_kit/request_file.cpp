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
#include "platform/posix.hpp"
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

FileIdentity identityFrom(const struct stat& status) {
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

namespace {

using simdjson::ondemand::json_type;

RequestRead notJSON(simdjson::error_code error) {
  return setAside(std::string("not JSON: ") + simdjson::error_message(error));
}

// Reads every value below `value`, so that the reader, which checks what it reads, meets
// every fault of the text. Numbers are read as doubles, as JSONDecoder reads them, so that
// an integer beyond 64 bits reads too.
simdjson::error_code walk(simdjson::ondemand::value value) {
  json_type type;
  if (const auto error = value.type().get(type)) return error;
  switch (type) {
    case json_type::array: {
      simdjson::ondemand::array array;
      if (const auto error = value.get_array().get(array)) return error;
      for (auto element : array) {
        simdjson::ondemand::value inner;
        if (const auto error = element.get(inner)) return error;
        if (const auto error = walk(inner)) return error;
      }
      return simdjson::SUCCESS;
    }
    case json_type::object: {
      simdjson::ondemand::object object;
      if (const auto error = value.get_object().get(object)) return error;
      for (auto field : object) {
        std::string_view key;
        if (const auto error = field.unescaped_key().get(key)) return error;
        if (const auto error = walk(field.value())) return error;
      }
      return simdjson::SUCCESS;
    }
    case json_type::string:
      return value.get_string().error();
    case json_type::number:
      return value.get_double().error();
    case json_type::boolean:
      return value.get_bool().error();
    case json_type::null:
      return value.is_null().error();
  }
  return simdjson::TAPE_ERROR;
}

}  // namespace

RequestRead readRequestBytes(const std::string& name, const std::string& bytes) {
  const std::optional<platform::UUID> nameID = uuidOfName(name);
  if (!nameID) return setAside("its name is not a request's (an upper-case UUID and .json)");
  // simdjson checks the whole text for UTF-8 and its structure as it starts, and each value
  // as it is read; every value is read below. The bytes are read where they stand when the
  // parser's padding fits behind them.
  simdjson::ondemand::parser parser;
  std::optional<simdjson::padded_string> copy;
  if (bytes.capacity() < bytes.size() + simdjson::SIMDJSON_PADDING) copy.emplace(bytes);
  simdjson::ondemand::document document;
  if (const auto error = (copy ? parser.iterate(*copy)
                               : parser.iterate(bytes.data(), bytes.size(), bytes.capacity()))
                             .get(document)) {
    return notJSON(error);
  }
  simdjson::ondemand::object object;
  if (const auto error = document.get_object().get(object)) {
    return error == simdjson::INCORRECT_TYPE ? setAside("not a JSON object") : notJSON(error);
  }

  Request request;
  request.file = name;
  request.id = nameID->uuidString();
  std::optional<std::string_view> idText;
  bool hasPaths = false;
  std::optional<double> date;
  // Readers differ on which of two members of one name wins: a request naming one twice
  // means different things to different hosts.
  std::set<std::string_view> seen;
  for (auto field : object) {
    std::string_view key;
    if (const auto error = field.unescaped_key().get(key)) return notJSON(error);
    if (!seen.insert(key).second) {
      return setAside("the member name " + platform::quotedForTerminal(key) + " stands twice");
    }
    simdjson::ondemand::value value;
    if (const auto error = field.value().get(value)) return notJSON(error);
    json_type type;
    if (const auto error = value.type().get(type)) return notJSON(error);
    if (key == "id") {
      if (type != json_type::string) return setAside("\"id\" is not a string");
      std::string_view text;
      if (const auto error = value.get_string().get(text)) return notJSON(error);
      idText = text;
    } else if (key == "paths") {
      if (type != json_type::array) return setAside("\"paths\" is not an array");
      simdjson::ondemand::array paths;
      if (const auto error = value.get_array().get(paths)) return notJSON(error);
      for (auto element : paths) {
        simdjson::ondemand::value item;
        if (const auto error = element.get(item)) return notJSON(error);
        json_type itemType;
        if (const auto error = item.type().get(itemType)) return notJSON(error);
        if (itemType != json_type::string) return setAside("a path is not a string");
        std::string_view path;
        if (const auto error = item.get_string().get(path)) return notJSON(error);
        if (path.empty() || path.front() != '/') return setAside("a path is not absolute");
        // A C or Foundation reader would end the path at the NUL, and act on another file.
        if (path.find('\0') != std::string_view::npos) return setAside("a path holds a NUL");
        request.pathStarts.push_back(request.pathBytes.size());
        request.pathBytes.append(path);
        request.pathBytes.push_back('\0');
      }
      hasPaths = true;
    } else if (key == "destinationID") {
      if (type == json_type::null) {
        if (const auto error = value.is_null().error()) return notJSON(error);
        continue;
      }
      if (type != json_type::string)
        return setAside("\"destinationID\" is neither a string nor null");
      std::string_view destination;
      if (const auto error = value.get_string().get(destination)) return notJSON(error);
      // As with a path: a reader that stops at the NUL would take another destination.
      if (destination.find('\0') != std::string_view::npos) {
        return setAside("\"destinationID\" holds a NUL");
      }
      request.destinationID = std::string(destination);
    } else if (key == "date") {
      if (type != json_type::number) return setAside("\"date\" is not a number");
      double number = 0;
      // A number too large for a double is no date.
      if (value.get_double().get(number) != simdjson::SUCCESS || !std::isfinite(number)) {
        return setAside("\"date\" is not a finite number");
      }
      date = number;
    } else if (const auto error = walk(value)) {
      return notJSON(error);
    }
  }
  const char* after = nullptr;
  if (document.current_location().get(after) == simdjson::SUCCESS) {
    return setAside("not JSON: more follows the object");
  }

  if (!idText) return setAside("\"id\" is missing");
  const std::optional<platform::UUID> id = platform::UUID::fromString(*idText);
  if (!id) return setAside("\"id\" is not a UUID");
  if (!(*id == *nameID)) return setAside("\"id\" is not the id that the file's name gives");
  if (!hasPaths) return setAside("\"paths\" is missing");
  if (request.pathStarts.empty()) return setAside("\"paths\" is empty");
  if (!date) return setAside("\"date\" is missing");
  request.date = *date;
  return {RequestRead::Kind::request, {}, std::move(request)};
}

RequestRead readRequestFile(int directory, const std::string& name) {
  const auto stays = [](const char* what, int error) {
    return RequestRead{RequestRead::Kind::stays, std::string(what) + strerror(error)};
  };
  struct stat status;
  if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {RequestRead::Kind::vanished, {}};
    return stays("cannot be looked at: ", errno);
  }
  // Nothing but a regular file is opened: a socket fails to open, which says nothing of it.
  if (S_ISLNK(status.st_mode)) return setAside("a symbolic link");
  if (!S_ISREG(status.st_mode)) return setAside("not a regular file");
  // Room for the parser's padding behind the bytes, so that they are parsed where they stand.
  std::string bytes;
  using platform::posix::WholeFileRead;
  const WholeFileRead read =
      platform::posix::readWholeFileAt(directory, name.c_str(), /*followLinks=*/false,
                                       kMaxRequestBytes, simdjson::SIMDJSON_PADDING, bytes);
  switch (read.status) {
    case WholeFileRead::Status::read:
      return readRequestBytes(name, bytes);
    case WholeFileRead::Status::notRegularFile:
      return setAside("not a regular file");
    case WholeFileRead::Status::tooLarge:
      return setAside("larger than 64 MiB, more than any request");
    case WholeFileRead::Status::failed:
      break;
  }
  if (read.error == ENOENT) return {RequestRead::Kind::vanished, {}};
  if (read.error == ELOOP) return setAside("a symbolic link");
  return stays("cannot be read: ", read.error);
}

std::optional<FileIdentity> identityOf(int directory, const std::string& name) {
  struct stat status;
  if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identityFrom(status);
}

}  // namespace quelm::host_kit
