#include "container/handoff_request.hpp"

#include <errno.h>
#include <string.h>

#include <cstddef>
#include <utility>

#include "container/app_group.hpp"
#include "platform/date.hpp"
#include "platform/distributed_notification_center.hpp"
#include "platform/file_manager.hpp"
#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/log.hpp"

namespace quelm::container {

namespace {

// Member keys of the request file.
constexpr std::string_view kIDKey = "id";
constexpr std::string_view kPathsKey = "paths";
constexpr std::string_view kDestinationIDKey = "destinationID";
constexpr std::string_view kDateKey = "date";

constexpr std::string_view kRequestFileExtension = ".json";

std::optional<platform::Data> encodeRequest(const HandoffRequest& request) {
  // Room for the whole request, every byte of its texts escaped, made at once: grown step by
  // step, a request of 10,000 paths takes 1.0 ms to encode in a fresh process, not 0.7 ms.
  constexpr std::size_t kRoomBesideTexts = 128;  // keys, id, date and punctuation
  std::size_t room = kRoomBesideTexts;
  for (const std::string& path : request.paths) room += 2 * path.size() + 3;
  if (request.destinationID) room += 2 * request.destinationID->size();
  platform::JSONWriter writer;
  writer.reserve(room);
  writer.beginObject();
  writer.key(kIDKey);
  writer.string(request.id.uuidString());
  writer.key(kPathsKey);
  writer.beginArray();
  for (const std::string& path : request.paths) writer.string(path);
  writer.endArray();
  if (request.destinationID) {
    writer.key(kDestinationIDKey);
    writer.string(*request.destinationID);
  }
  writer.key(kDateKey);
  writer.number(request.date);
  writer.endObject();
  if (writer.failed()) return std::nullopt;
  return writer.takeOutput();
}

// Encodes `request` and writes it atomically into `directory` as "<id>.json".
//
// A hand-off reports no failure to its caller, by design: the caller cannot tell whether a
// file was written, and posts the notification either way. A request that is not written
// leaves one line in the system log instead, so that a menu that "did nothing" can be
// explained; the line never names the selected paths. A write into a directory that could
// not be made fails for that reason, and its line names the making's error, not the
// write's.
bool writeRequestFile(const platform::URL& directory, const std::string& whyNotMade,
                      const HandoffRequest& request) {
  const std::string name = request.id.uuidString() + std::string(kRequestFileExtension);
  const std::optional<platform::Data> bytes = encodeRequest(request);
  if (!bytes) {
    platform::logError("hand-off request " + name +
                       " not written: the request cannot be encoded as JSON");
    return false;
  }
  const platform::URL file = directory.appending(name, platform::DirectoryHint::inferFromPath);
  const platform::AtomicWriteResult written = platform::writeDataAtomically(*bytes, file);
  if (written) {
    platform::logDebug([&name] { return "hand-off request " + name + " written"; });
    return true;
  }
  if (written.inPlace()) {
    // Only the directory's flush failed: the request stands in Handoff and the host will act
    // on it, but a crash of the machine before the directory reaches the disk may lose it.
    platform::logError("hand-off request " + name +
                       " written, but its directory was not flushed (" + written.failure + ")");
    return true;
  }
  platform::logError("hand-off request " + name +
                     " not written: " + (whyNotMade.empty() ? written.failure : whyNotMade));
  return false;
}

}  // namespace

HandoffRequest makeHandoffRequest(std::vector<std::string> paths,
                                  std::optional<std::string> destinationID, double date,
                                  std::optional<platform::UUID> id) {
  return HandoffRequest{id ? *id : platform::UUID::random(), std::move(paths),
                        std::move(destinationID), date};
}

std::optional<platform::Data> encodeHandoffRequest(const HandoffRequest& request) {
  return encodeRequest(request);
}

std::optional<HandoffRequest> decodeHandoffRequest(const platform::Data& bytes) {
  std::optional<HandoffRequest> request;
  const bool read =
      platform::JSONDecoder::decodeObject(bytes, [&](const platform::JSONKeyedContainer& object) {
        const std::optional<std::string> idText = object.decodeString(kIDKey);
        if (!idText) return false;
        const std::optional<platform::UUID> id = platform::UUID::fromString(*idText);
        if (!id) return false;
        std::optional<std::vector<std::string>> paths = object.decodeStringArray(kPathsKey);
        if (!paths) return false;
        std::optional<std::optional<std::string>> destinationID =
            object.decodeStringIfPresent(kDestinationIDKey);
        if (!destinationID) return false;
        const std::optional<double> date = object.decodeDouble(kDateKey);
        if (!date) return false;
        request = HandoffRequest{*id, std::move(*paths), std::move(*destinationID), *date};
        return true;
      });
  if (!read) return std::nullopt;
  return request;
}

std::optional<platform::URL> handoffDirectoryURL(std::string* whyNotMade) {
  std::optional<platform::URL> url = containerItemURL(kHandoffEntry);
  if (!url) return std::nullopt;
  const bool made = platform::createDirectoryAtURL(*url, /*withIntermediateDirectories=*/true);
  if (whyNotMade != nullptr) {
    *whyNotMade = made ? std::string() : std::string("making the directory: ") + strerror(errno);
  }
  return url;
}

bool writeHandoffRequest(std::vector<std::string> paths, std::optional<std::string> destinationID) {
  // A directory that cannot be made stops nothing: the write is still attempted.
  std::string whyNotMade;
  const std::optional<platform::URL> directory = handoffDirectoryURL(&whyNotMade);
  if (!directory) {
    platform::logError(
        "hand-off request not written: the application group gives no shared container");
    return false;
  }
  const platform::Date now = platform::Date::now();
  return writeRequestFile(*directory, whyNotMade,
                          makeHandoffRequest(std::move(paths), std::move(destinationID),
                                             now.timeIntervalSinceReferenceDate()));
}

std::optional<std::string> postHandoffNotification() {
  platform::DistributedNotificationCenter& center =
      platform::DistributedNotificationCenter::defaultCenter();
  return center.postNotificationName(kHandoffNotificationName, /*deliverImmediately=*/true);
}

}  // namespace quelm::container
