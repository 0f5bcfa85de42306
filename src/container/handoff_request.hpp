// Hand-off requests: the record that carries a Finder selection over to the host
// application, its request file in the "Handoff" directory of the shared container, and
// the notification that tells the host application about it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data.hpp"
#include "platform/json_reader.hpp"
#include "platform/url.hpp"
#include "platform/uuid.hpp"

namespace quelm::container {

// The name of the hand-off directory's entry in the shared container is kHandoffEntry
// (app_group.hpp). The notification's name is fixed; it does not follow QuelmAppGroup.
inline constexpr std::string_view kHandoffNotificationName = "com.mirnovask.quelm.handoff";

// One hand-off. A plain value; requests are told apart by `id`.
struct HandoffRequest {
  platform::UUID id;                         // also names the request file
  std::vector<std::string> paths;            // plain file-system paths, in the caller's order
  std::optional<std::string> destinationID;  // the chosen destination; absent for sorting
  double date;                               // seconds since 2001-01-01 00:00:00 UTC
};

// Makes a request; `id` defaults to a new random identifier.
HandoffRequest makeHandoffRequest(std::vector<std::string> paths,
                                  std::optional<std::string> destinationID, double date,
                                  std::optional<platform::UUID> id = std::nullopt);

// The writing form: one compact JSON object in UTF-8 with the members "id" (upper-case text
// form), "paths", "destinationID" (left out when absent) and "date", handed to the JSON
// writer in that order. Absent when the writer fails: a path or destinationID that is not
// valid UTF-8, or a date that is not finite.
std::optional<platform::Data> encodeHandoffRequest(const HandoffRequest& request);

// The reading form: a top-level object with "id" (a UUID's text form, either case),
// "paths" (array of strings), "date" (number) and optionally "destinationID" (string; null
// reads as absent). Members are matched by exact name; others are ignored. Absent on any
// failure.
std::optional<HandoffRequest> decodeHandoffRequest(const platform::Data& bytes);

// handoffDirectoryURL: the "Handoff" directory of the shared container, made (0700) when it
// is missing; absent when the container cannot be located. Tries to make the directory on
// every call, and gives its URL whether or not that worked; `whyNotMade`, when given, is
// then set to why it could not be made ("making the directory: File exists"), or cleared.
std::optional<platform::URL> handoffDirectoryURL(std::string* whyNotMade = nullptr);

// Writes one request for `paths` and `destinationID`, dated now and named after a new
// random id, atomically into the "Handoff" directory. A request that cannot be written is
// dropped, with one line in the log ("hand-off request <id>.json not written: ..."); one
// that is written says so at debug level ("hand-off request <id>.json written"). The answer
// says whether the request stands in Handoff, so that a later line about the notification
// can say so too.
bool writeHandoffRequest(std::vector<std::string> paths, std::optional<std::string> destinationID);

// Posts the hand-off notification once, with no object and no user info, delivered
// immediately. Absent when it went out; otherwise why not.
std::optional<std::string> postHandoffNotification();

}  // namespace quelm::container
