// The real extension process in the tests: the extension in a bundle of its own, the
// surroundings it runs in, requests of the extension host protocol, the two menus it may
// answer, and a check of the request files in a "Handoff" directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "container/handoff_request.hpp"
#include "support/container_content.hpp"
#include "support/dbus_session.hpp"
#include "support/extension_process.hpp"
#include "support/menu_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bundle.hpp"

namespace quelm::testing {

namespace fs = std::filesystem;

// ---- The extension and its surroundings ----

// The extension in a bundle whose entitlements grant kTestAppGroup.
inline const TestBundle& grantedBundle() {
  static TempDir directory;
  static TestBundle bundle(directory.path(), testInfoPlist(), testEntitlementsPlist(), "Granted");
  return bundle;
}

// The extension in a bundle whose entitlements grant no group: it has no shared container.
inline const TestBundle& ungrantedBundle() {
  static TempDir directory;
  static TestBundle bundle(directory.path(), testInfoPlist(), entitlementsPlist({}), "Ungranted");
  return bundle;
}

// The shared container of the granted bundle when XDG_DATA_HOME is `xdg`.
inline fs::path containerUnder(const fs::path& xdg) { return groupContainer(xdg, kTestAppGroup); }

// The extension's environment: its data under `xdg`, a home beside it, and the session bus
// at `busAddress`, or one that cannot be reached when none is given. With
// `captureStandardError`, what the extension writes there is kept.
inline tools::ExtensionProcess::Options extensionOptions(
    const fs::path& xdg, const std::optional<std::string>& busAddress = std::nullopt,
    bool captureStandardError = false) {
  tools::ExtensionProcess::Options options;
  options.captureStandardError = captureStandardError;
  options.environment = {
      {"XDG_DATA_HOME", xdg.string()},
      {"HOME", (xdg / "home").string()},
      {"DBUS_SESSION_BUS_ADDRESS", busAddress.value_or("unix:path=" + (xdg / "no-bus").string())},
  };
  return options;
}

// ---- Requests ----

// selectedItemURLs for `paths`, which must need no percent-encoding.
inline std::string selectionOf(const std::vector<std::string>& paths) {
  std::string json = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) json += ",";
    json += tools::jsonString("file://" + paths[i]);
  }
  return json + "]";
}

inline std::string rpcRequest(std::string_view idJSON, std::string_view method,
                              std::string_view paramsJSON = {}) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(idJSON) + R"(,"method":)" +
                     tools::jsonString(method);
  if (!paramsJSON.empty()) line += R"(,"params":)" + std::string(paramsJSON);
  return line + "}";
}

// A menu request of kind `menuKind` (JSON text) for one selected file.
inline std::string menuRequest(std::int64_t id, std::string_view menuKind = "0") {
  return rpcRequest(std::to_string(id), "menuForMenuKind",
                    R"({"menuKind":)" + std::string(menuKind) +
                        R"(,"selectedItemURLs":["file:///tmp/selected"]})");
}

inline std::string sortRequest(std::int64_t id, std::string_view selectionJSON) {
  return rpcRequest(
      std::to_string(id), "sendAction",
      R"({"action":"sortWithRules:","selectedItemURLs":)" + std::string(selectionJSON) + "}");
}

inline std::string moveRequest(std::int64_t id, std::int64_t tag, std::string_view selectionJSON) {
  return rpcRequest(std::to_string(id), "sendAction",
                    R"({"action":"moveTo:","sender":{"tag":)" + std::to_string(tag) +
                        R"(},"selectedItemURLs":)" + std::string(selectionJSON) + "}");
}

// An extension that ended with status 0, and no signal.
constexpr tools::ExitStatus kSuccess{true, 0, 0};

// `line`, a line of the extension's output, parsed; absent (and the test failed) when the
// output had ended (no line) or the line is no JSON-RPC response.
inline std::optional<tools::RpcResponse> parsedResponse(const std::optional<std::string>& line) {
  if (!line) {
    ADD_FAILURE() << "the extension's output ended";
    return std::nullopt;
  }
  try {
    return tools::parseResponse(*line);
  } catch (const tools::ProcessError& error) {
    ADD_FAILURE() << error.what() << ": " << line->substr(0, 500);
    return std::nullopt;
  }
}

// The next response of `extension`, parsed; absent (and the test failed) when the output
// ends first or the line is no JSON-RPC response.
inline std::optional<tools::RpcResponse> nextResponse(tools::ExtensionProcess& extension) {
  return parsedResponse(extension.readLine());
}

// Sends `line` and answers the parsed response.
inline std::optional<tools::RpcResponse> roundTrip(tools::ExtensionProcess& extension,
                                                   std::string_view line) {
  extension.sendLine(line);
  return nextResponse(extension);
}

// ---- Menus ----

inline tools::MenuItem menuItem(std::string title, std::optional<std::string> action,
                                std::int64_t tag = 0) {
  tools::MenuItem item;
  item.title = std::move(title);
  item.action = std::move(action);
  item.tag = tag;
  return item;
}

inline tools::Menu topLevelMenu(std::vector<tools::MenuItem> items) {
  auto itemsMenu = std::make_shared<tools::Menu>();
  itemsMenu->title = "Quelm";
  itemsMenu->items = std::move(items);
  tools::MenuItem entry = menuItem("Quelm", std::nullopt);
  entry.submenu = itemsMenu;
  tools::Menu top;
  top.items.push_back(entry);
  return top;
}

// The running layout with one move item per name.
inline tools::Menu runningMenu(const std::vector<std::string>& names) {
  tools::MenuItem separator;
  separator.separatorItem = true;
  std::vector<tools::MenuItem> items = {menuItem("Sort with Rules", "sortWithRules:"), separator};
  for (std::size_t i = 0; i < names.size(); ++i) {
    items.push_back(menuItem("Move to " + names[i], "moveTo:", static_cast<std::int64_t>(i)));
  }
  return topLevelMenu(std::move(items));
}

// The hint layout.
inline tools::Menu hintMenu() {
  tools::MenuItem hint = menuItem("Open Quelm to Use This Menu", std::nullopt);
  hint.enabled = false;
  return topLevelMenu({hint});
}

// The menu in `response`; absent (and the test failed) for an error or a malformed tree.
inline std::optional<tools::Menu> menuIn(const std::optional<tools::RpcResponse>& response) {
  if (!response) return std::nullopt;
  if (response->error) {
    ADD_FAILURE() << "error " << response->error->code << ": " << response->error->message;
    return std::nullopt;
  }
  try {
    std::optional<tools::Menu> menu = tools::parseMenuResult(*response->result);
    if (!menu) ADD_FAILURE() << "no menu";
    return menu;
  } catch (const tools::MenuFormatError& error) {
    ADD_FAILURE() << "malformed menu: " << error.what();
    return std::nullopt;
  }
}

// ---- Notifications ----

inline const ReceivedSignal& handoffSignal() {
  static const ReceivedSignal signal{"/com/mirnovask/quelm", "com.mirnovask.quelm", "handoff"};
  return signal;
}

// ---- Request files ----

// What a "Handoff" directory holds.
struct HandoffContents {
  // Every "*.json" that reads as a whole request, named after its own id, and whose bytes
  // are exactly what the writer writes for it.
  std::vector<container::HandoffRequest> requests;
  // Hidden temporaries of the atomic write (".<name>.XXXXXX.tmp"), which only a writer that
  // died in the middle of a write leaves behind.
  std::size_t temporaries = 0;
  // One line for each entry that is neither: a partial or foreign "*.json", or anything else.
  std::vector<std::string> faults;
};

// Reads `directory`; a directory that does not exist holds nothing.
inline HandoffContents readHandoff(const fs::path& directory) {
  HandoffContents contents;
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(directory, error))) return contents;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) {
      ++contents.temporaries;
      continue;
    }
    if (!name.ends_with(".json") || !entry.is_regular_file()) {
      contents.faults.push_back(name + ": not a request file");
      continue;
    }
    const std::string bytes = readFile(entry.path());
    const std::optional<container::HandoffRequest> request = container::decodeHandoffRequest(bytes);
    if (!request) {
      contents.faults.push_back(name + ": does not read as a request: " + bytes.substr(0, 200));
      continue;
    }
    if (name != request->id.uuidString() + ".json") {
      contents.faults.push_back(name + ": named after another id than its own");
    }
    if (container::encodeHandoffRequest(*request) != bytes) {
      contents.faults.push_back(name + ": not what the writer writes: " + bytes.substr(0, 200));
    }
    contents.requests.push_back(*request);
  }
  if (error)
    contents.faults.push_back("cannot list " + directory.string() + ": " + error.message());
  return contents;
}

}  // namespace quelm::testing
