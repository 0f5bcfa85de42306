// The floor of the menu over the protocol: a process that, for each line on its input, does
// what no extension can avoid for a menu request and no more. It reads the heartbeat and
// destinations.json of the container, parses the list, and writes an answer that it was
// given beforehand, the same bytes as the extension's, so that both pay for the same output.
//
//   quelm_bench_menu_floor CONTAINER ANSWER_FILE
//
// ANSWER_FILE holds the answer line, its "\n" included. The process ends at the end of its
// input, with 1 when an argument or a file is missing.

#include <errno.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "file_floor.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quelm_bench_menu_floor CONTAINER ANSWER_FILE\n");
    return 1;
  }
  const std::string container = argv[1];
  const std::string heartbeat = container + "/heartbeat";
  const std::string destinations = container + "/destinations.json";
  std::string answer;
  answer.resize(quelm::bench::readFileFloor(argv[2], answer));
  if (answer.empty() || answer.back() != '\n') {
    std::fprintf(stderr, "quelm_bench_menu_floor: no answer line in %s\n", argv[2]);
    return 1;
  }

  std::string heartbeatBytes;
  std::string destinationBytes;
  simdjson::dom::parser parser;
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
    input.erase(0, end + 1);
    scanned = 0;
    if (quelm::bench::readFileFloor(heartbeat.c_str(), heartbeatBytes) == 0) return 1;
    const std::size_t size = quelm::bench::readFileFloor(destinations.c_str(), destinationBytes);
    simdjson::dom::element root;
    if (parser.parse(destinationBytes.data(), size, false).get(root) != simdjson::SUCCESS) return 1;
    if (!quelm::bench::writeAllFloor(STDOUT_FILENO, answer)) return 0;
  }
}
