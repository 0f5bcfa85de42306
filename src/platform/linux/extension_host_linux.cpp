// The extension host protocol's requests: each line is parsed, carried out on the instance
// of the principal class, and answered with one line of JSON.

#include <simdjson.h>
#include <charconv>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_writer.hpp"
#include "platform/linux/extension_host.hpp"
#include "platform/linux/finder_sync_host.hpp"

namespace quelm::platform::linux_host {
namespace {

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

struct RequestError {
  int code;
  std::string message;
};

// Appends `menu` as a JSON object, in the writer's form. Each item is written as fixed text
// between its values rather than member by member through the writer: a menu of 1,000
// destinations takes 133 us of CPU so, 218 us through the writer.
void appendMenu(std::string& out, const NSMenu& menu) {
  const auto appendString = [&out](std::string_view text) {
    appendJSONString(out, text, /*escapeSolidus=*/false);
  };
  out += "{\"title\":";
  appendString(menu.title());
  out += menu.autoenablesItems() ? ",\"autoenablesItems\":true,\"items\":["
                                 : ",\"autoenablesItems\":false,\"items\":[";
  bool first = true;
  for (const NSMenuItem& item : menu.items()) {
    out += first ? "{\"title\":" : ",{\"title\":";
    first = false;
    appendString(item.title());
    out += ",\"action\":";
    if (item.action()) {
      appendString(*item.action());
    } else {
      out += "null";
    }
    out += ",\"keyEquivalent\":";
    appendString(item.keyEquivalent());
    out += ",\"tag\":";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, item.tag()).ptr);
    out += item.isEnabled() ? ",\"enabled\":true" : ",\"enabled\":false";
    out += item.isSeparatorItem() ? ",\"separatorItem\":true,\"submenu\":"
                                  : ",\"separatorItem\":false,\"submenu\":";
    if (item.submenu() != nullptr) {
      appendMenu(out, *item.submenu());
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "]}";
}

// The member `key` of `params`, or null when params or the member is missing.
simdjson::dom::element memberOf(const simdjson::dom::object* params, std::string_view key,
                                bool* present) {
  simdjson::dom::element element;
  *present = params != nullptr && params->at_key(key).get(element) == simdjson::SUCCESS;
  return element;
}

// selectedItemURLs: an array of absolute file URLs, or null, or left out (absent).
std::optional<std::vector<URL>> readSelection(const simdjson::dom::object* params,
                                              RequestError* error) {
  bool present = false;
  const auto element = memberOf(params, "selectedItemURLs", &present);
  if (!present || element.is_null()) return std::nullopt;
  simdjson::dom::array array;
  if (element.get_array().get(array) != simdjson::SUCCESS) {
    *error = {kInvalidParams, "selectedItemURLs must be an array of file URLs or null"};
    return std::nullopt;
  }
  std::vector<URL> urls;
  urls.reserve(array.size());
  size_t index = 0;
  for (const simdjson::dom::element item : array) {
    std::string_view text;
    std::optional<URL> url;
    if (item.get_string().get(text) == simdjson::SUCCESS) url = URL::parse(text);
    if (!url) {
      *error = {kInvalidParams,
                "selectedItemURLs[" + std::to_string(index) + "] is not an absolute file URL"};
      return std::nullopt;
    }
    urls.push_back(std::move(*url));
    ++index;
  }
  return urls;
}

void menuForMenuKind(FIFinderSync& instance, const simdjson::dom::object* params,
                     JSONWriter* result, RequestError* error) {
  bool present = false;
  const auto kindElement = memberOf(params, "menuKind", &present);
  uint64_t menuKind = 0;
  if (!present || !(kindElement.is_uint64() || kindElement.is_int64()) ||
      kindElement.get_uint64().get(menuKind) != simdjson::SUCCESS) {
    *error = {kInvalidParams, "menuKind must be an integer from 0 to 18446744073709551615"};
    return;
  }
  auto selection = readSelection(params, error);
  if (error->code != 0) return;
  setSelectedItemURLs(std::move(selection));
  const std::optional<NSMenu> menu = instance.menuForMenuKind(menuKind);
  setSelectedItemURLs(std::nullopt);
  if (menu) {
    appendMenu(result->appendValue(), *menu);
  } else {
    result->null();
  }
}

void sendAction(FIFinderSync& instance, const simdjson::dom::object* params, JSONWriter* result,
                RequestError* error) {
  bool present = false;
  std::string_view action;
  const auto actionElement = memberOf(params, "action", &present);
  if (!present || actionElement.get_string().get(action) != simdjson::SUCCESS) {
    *error = {kInvalidParams, "action must be a selector such as \"moveTo:\""};
    return;
  }
  int64_t tag = 0;
  std::string_view title;  // the chosen item's title; empty when not sent
  const auto senderElement = memberOf(params, "sender", &present);
  if (present) {
    simdjson::dom::object sender;
    simdjson::dom::element tagElement;
    if (senderElement.get_object().get(sender) != simdjson::SUCCESS ||
        sender.at_key("tag").get(tagElement) != simdjson::SUCCESS || !tagElement.is_int64() ||
        tagElement.get_int64().get(tag) != simdjson::SUCCESS) {
      *error = {kInvalidParams, "sender must be {\"tag\": integer in the signed 64-bit range}"};
      return;
    }
    simdjson::dom::element titleElement;
    if (sender.at_key("title").get(titleElement) == simdjson::SUCCESS) {
      std::string_view text;
      if (titleElement.get_string().get(text) != simdjson::SUCCESS) {
        *error = {kInvalidParams, "sender's title must be a string"};
        return;
      }
      title = text;
    }
  }
  auto selection = readSelection(params, error);
  if (error->code != 0) return;
  NSMenuItem senderItem(std::string(title), std::nullopt, "");
  senderItem.setTag(tag);
  setSelectedItemURLs(std::move(selection));
  const bool answered = instance.performAction(action, senderItem);
  setSelectedItemURLs(std::nullopt);
  if (!answered) {
    *error = {kInvalidParams,
              "the principal class does not answer the action \"" + std::string(action) + "\""};
    return;
  }
  result->null();
}

void directoryURLs(JSONWriter* result) {
  result->beginArray();
  for (const URL& url : FIFinderSyncController::defaultController().directoryURLs()) {
    result->string(url.absoluteString());
  }
  result->endArray();
}

void beginResponse(JSONWriter& out, const simdjson::dom::element* id) {
  out.beginObject();
  out.key("jsonrpc");
  out.string("2.0");
  out.key("id");
  std::string_view text;
  int64_t signedValue = 0;
  uint64_t unsignedValue = 0;
  double real = 0;
  if (id == nullptr || id->is_null()) {
    out.null();
  } else if (id->get_string().get(text) == simdjson::SUCCESS) {
    out.string(text);
  } else if (id->get_int64().get(signedValue) == simdjson::SUCCESS) {
    out.integer(signedValue);
  } else if (id->get_uint64().get(unsignedValue) == simdjson::SUCCESS) {
    out.unsignedInteger(unsignedValue);
  } else if (id->get_double().get(real) == simdjson::SUCCESS) {
    out.number(real);
  }
}

// A writer for a response, writing into `response`'s room.
JSONWriter responseWriter(std::string& response) {
  response.clear();
  return JSONWriter(/*escapeSolidus=*/false, std::move(response));
}

// Puts the line that `out` wrote, "\n" included, in `response`.
void finishAnswer(JSONWriter& out, std::string& response) {
  response = out.takeOutput();
  response += '\n';
}

void errorResponse(std::string& response, const simdjson::dom::element* id, int code,
                   std::string_view message) {
  JSONWriter out = responseWriter(response);
  beginResponse(out, id);
  out.key("error");
  out.beginObject();
  out.key("code");
  out.integer(code);
  out.key("message");
  out.string(message);
  out.endObject();
  out.endObject();
  finishAnswer(out, response);
}

// A request without "id" is a notification: carried out, never answered.
void errorIfAnswered(std::string& response, const simdjson::dom::element* id, int code,
                     std::string_view message) {
  if (id == nullptr) {
    response.clear();
  } else {
    errorResponse(response, id, code, message);
  }
}

}  // namespace

void answerRequest(FIFinderSync& instance, std::string_view line, std::string& response) {
  simdjson::dom::parser parser;
  simdjson::dom::element message;
  const auto parseError = parser.parse(line.data(), line.size()).get(message);
  if (parseError == simdjson::NUMBER_ERROR) {
    // JSON sets no bound on numbers; the parser holds 64-bit integers and doubles. A
    // request with a number beyond them cannot be read, its id neither, so it is refused
    // as out of range with the id null.
    return errorResponse(response, nullptr, kInvalidParams,
                         "a number is beyond the range of 64-bit integers and doubles");
  }
  if (parseError) {
    return errorResponse(response, nullptr, kParseError,
                         std::string("parse error: ") + simdjson::error_message(parseError));
  }
  simdjson::dom::object request;
  if (message.get_object().get(request) != simdjson::SUCCESS) {
    return errorResponse(response, nullptr, kInvalidRequest, "a request must be a JSON object");
  }
  simdjson::dom::element id;
  const bool hasID = request.at_key("id").get(id) == simdjson::SUCCESS;
  if (hasID && !id.is_string() && !id.is_number() && !id.is_null()) {
    return errorResponse(response, nullptr, kInvalidRequest,
                         "\"id\" must be a string, number or null");
  }
  const simdjson::dom::element* answerID = hasID ? &id : nullptr;
  std::string_view version;
  if (request.at_key("jsonrpc").get_string().get(version) != simdjson::SUCCESS ||
      version != "2.0") {
    return errorIfAnswered(response, answerID, kInvalidRequest, "\"jsonrpc\" must be \"2.0\"");
  }
  std::string_view method;
  if (request.at_key("method").get_string().get(method) != simdjson::SUCCESS) {
    return errorIfAnswered(response, answerID, kInvalidRequest, "\"method\" must be a string");
  }
  simdjson::dom::element paramsElement;
  simdjson::dom::object params;
  const simdjson::dom::object* paramsObject = nullptr;
  if (request.at_key("params").get(paramsElement) == simdjson::SUCCESS) {
    if (paramsElement.get_object().get(params) == simdjson::SUCCESS) {
      paramsObject = &params;
    } else if (!paramsElement.is_array()) {
      return errorIfAnswered(response, answerID, kInvalidRequest,
                             "\"params\" must be an object or an array");
    } else if (method != "directoryURLs" || paramsElement.get_array().size() != 0) {
      return errorIfAnswered(response, answerID, kInvalidParams, "params must be given by name");
    }
  }

  // The result is written straight into the response, which is dropped again for an error
  // or a notification.
  JSONWriter out = responseWriter(response);
  beginResponse(out, answerID);
  out.key("result");
  RequestError error{0, {}};
  try {
    if (method == "menuForMenuKind") {
      menuForMenuKind(instance, paramsObject, &out, &error);
    } else if (method == "sendAction") {
      sendAction(instance, paramsObject, &out, &error);
    } else if (method == "directoryURLs") {
      directoryURLs(&out);
    } else {
      error = {kMethodNotFound, "unknown method \"" + std::string(method) + "\""};
    }
  } catch (const std::bad_alloc&) {
    // A request that needs more memory than the process can have is refused, and the
    // next one is served.
    setSelectedItemURLs(std::nullopt);
    error = {kInternalError, "out of memory"};
  }
  if (error.code != 0 || answerID == nullptr) {
    response = out.takeOutput();  // its room serves the error, or the next answer
    return errorIfAnswered(response, answerID, error.code, error.message);
  }
  out.endObject();
  finishAnswer(out, response);
}

void answerLineTooLong(std::string& response) {
  errorResponse(response, nullptr, kInvalidRequest,
                "request line longer than " + std::to_string(kMaxRequestLineBytes) + " bytes");
}

}  // namespace quelm::platform::linux_host
