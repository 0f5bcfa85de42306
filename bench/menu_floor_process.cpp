// The floor of the menu over the protocol: a process that, for each request line, does what
// no correct answer can skip, plainly. It parses the request, reads the heartbeat and decides
// whether it is fresh, reads and parses destinations.json, takes each record's two strings,
// and writes the answer with every title escaped, the same bytes as the extension's. The
// parser and the answer's buffer are kept between requests.
//
//   quelm_bench_menu_floor CONTAINER
//
// The process ends at the end of its input, and with 1 on a request or a list that it does
// not take (it is given only the benchmark's own).

#include <errno.h>
#include <simdjson.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "file_floor.hpp"

namespace {

// What stands before the items of the Quelm submenu, after the answer's id.
constexpr std::string_view kTopLevel =
    R"(,"result":{"title":"","autoenablesItems":true,"items":[{"title":"Quelm","action":null,)"
    R"("keyEquivalent":"","tag":0,"enabled":true,"separatorItem":false,"submenu":{"title":)"
    R"("Quelm","autoenablesItems":true,"items":[)";
constexpr std::string_view kHint =
    R"({"title":"Open Quelm to Use This Menu","action":null,"keyEquivalent":"","tag":0,)"
    R"("enabled":false,"separatorItem":false,"submenu":null})";
constexpr std::string_view kSortAndSeparator =
    R"({"title":"Sort with Rules","action":"sortWithRules:","keyEquivalent":"","tag":0,)"
    R"("enabled":true,"separatorItem":false,"submenu":null},{"title":"","action":null,)"
    R"("keyEquivalent":"","tag":0,"enabled":true,"separatorItem":true,"submenu":null})";
constexpr std::string_view kMoveItemStart = R"(,{"title":"Move to )";
constexpr std::string_view kMoveItemMiddle = R"(","action":"moveTo:","keyEquivalent":"","tag":)";
constexpr std::string_view kMoveItemEnd =
    R"(,"enabled":true,"separatorItem":false,"submenu":null})";
constexpr std::string_view kEnd = "]}}]}}\n";

void appendNumber(std::string& out, std::int64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Appends `text` as the inside of a JSON string, as the extension writes titles: '"' and
// '\\' after a backslash, control characters escaped, the solidus and everything else as it
// stands. The runs between escapes are copied whole.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out += '\\';
    switch (c) {
      case '"':
      case '\\':
        out += static_cast<char>(c);
        break;
      case '\b':
        out += 'b';
        break;
      case '\f':
        out += 'f';
        break;
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\t':
        out += 't';
        break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
}

// Whether the heartbeat's bytes hold a time less than 15 seconds old.
bool isFresh(std::string& bytes, std::size_t size) {
  bytes[size] = '\0';  // the read leaves padding past the end
  char* end = nullptr;
  const double time = std::strtod(bytes.c_str(), &end);
  if (end == bytes.c_str()) return false;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return 15.0 > static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - time;
}

// Puts the answer to the request on `line` in `answer`; false when the floor does not take the
// request or the list.
bool answer(simdjson::dom::parser& parser, std::string_view line, const std::string& heartbeat,
            const std::string& destinations, std::string& heartbeatBytes,
            std::string& destinationBytes, std::string& answer) {
  simdjson::dom::element request;
  if (parser.parse(line.data(), line.size()).get(request) != simdjson::SUCCESS) return false;
  std::int64_t id = 0;
  std::string_view method;
  std::uint64_t menuKind = 0;
  if (request["id"].get_int64().get(id) != simdjson::SUCCESS ||
      request["method"].get_string().get(method) != simdjson::SUCCESS ||
      method != "menuForMenuKind" ||
      request["params"]["menuKind"].get_uint64().get(menuKind) != simdjson::SUCCESS ||
      menuKind != 0) {
    return false;
  }
  answer.clear();
  answer += R"({"jsonrpc":"2.0","id":)";
  appendNumber(answer, id);
  answer += kTopLevel;

  const std::size_t heartbeatSize = quelm::bench::readFileFloor(heartbeat.c_str(), heartbeatBytes);
  if (heartbeatSize == 0 || !isFresh(heartbeatBytes, heartbeatSize)) {
    answer += kHint;
    answer += kEnd;
    return true;
  }
  answer += kSortAndSeparator;
  const std::size_t size = quelm::bench::readFileFloor(destinations.c_str(), destinationBytes);
  simdjson::dom::array records;
  if (parser.parse(destinationBytes.data(), size, false).get_array().get(records) !=
      simdjson::SUCCESS) {
    return false;
  }
  std::int64_t tag = 0;
  for (const simdjson::dom::element record : records) {
    std::string_view recordID;
    std::string_view name;
    if (record["id"].get_string().get(recordID) != simdjson::SUCCESS ||
        record["name"].get_string().get(name) != simdjson::SUCCESS) {
      return false;
    }
    answer += kMoveItemStart;
    appendEscaped(answer, name);
    answer += kMoveItemMiddle;
    appendNumber(answer, tag++);
    answer += kMoveItemEnd;
  }
  answer += kEnd;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quelm_bench_menu_floor CONTAINER\n");
    return 1;
  }
  const std::string container = argv[1];
  const std::string heartbeat = container + "/heartbeat";
  const std::string destinations = container + "/destinations.json";

  simdjson::dom::parser parser;
  std::string answerBytes;
  std::string heartbeatBytes;
  std::string destinationBytes;
  std::string input;
  std::size_t scanned = 0;
  char chunk[65536];
  for (;;) {
    const std::size_t end = input.find('\n', scanned);
    if (end == std::string::npos) {
      scanned = input.size();
      const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return 0;
      input.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    const bool taken = answer(parser, std::string_view(input.data(), end), heartbeat, destinations,
                              heartbeatBytes, destinationBytes, answerBytes);
    input.erase(0, end + 1);
    scanned = 0;
    if (!taken) return 1;
    if (!quelm::bench::writeAllFloor(STDOUT_FILENO, answerBytes)) return 0;
  }
}
