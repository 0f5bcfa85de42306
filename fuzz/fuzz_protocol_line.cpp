// One line of the extension host protocol: every response is one JSON object that names
// the JSON-RPC version and holds either a result or an error.
#include <simdjson.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "extension/quelm_finder_extension.hpp"
#include "platform/linux/extension_host.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No container and no bus: the actions run their whole way without touching the machine.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quelm-fuzz", 1);
  setenv("XDG_DATA_HOME", "/nonexistent/quelm-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quelm::extension::QuelmFinderExtension instance;
  static simdjson::dom::parser parser;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.find('\n') != std::string_view::npos) return 0;  // one line at a time
  std::string response;
  quelm::platform::linux_host::answerRequest(instance, line, response);
  if (response.empty()) return 0;
  simdjson::dom::object object;
  std::string_view version;
  if (parser.parse(response).get_object().get(object) != simdjson::SUCCESS ||
      object["jsonrpc"].get_string().get(version) != simdjson::SUCCESS || version != "2.0" ||
      (object["result"].error() != simdjson::SUCCESS) ==
          (object["error"].error() != simdjson::SUCCESS)) {
    abort();
  }
  return 0;
}
