// Hostile input on the extension host protocol, sent to the real extension process: huge
// lines, deep nesting, bytes that are not UTF-8, NUL bytes, numbers beyond every range, long
// pipelines, input that ends in the middle of a line, and a Finder that stops reading. Each
// gets a clear error or a clean end, and the extension goes on serving wherever its input
// lets it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/extension_scene.hpp"

namespace quelm::testing::robustness {
namespace {

using tools::ExitStatus;
using tools::ExtensionProcess;
using tools::RpcResponse;

constexpr std::size_t kTenMegabytes = std::size_t{10} << 20;

// Writes all of `bytes`; false once the extension no longer reads its input.
bool sends(ExtensionProcess& extension, std::string_view bytes) {
  try {
    extension.send(bytes);
    return true;
  } catch (const tools::ProcessError&) {
    return false;
  }
}

// Every line of the output until its end; bytes after the last line end are a fault.
std::vector<std::string> readAllLines(ExtensionProcess& extension) {
  std::vector<std::string> lines;
  while (std::optional<std::string> line = extension.readLine()) lines.push_back(*line);
  EXPECT_EQ(extension.remainingOutput(), "") << "output after the last line end";
  return lines;
}

// The peak resident memory of the running process `pid` in KiB (VmHWM); -1 when unknown.
long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A container in which the host application runs and offers one destination, "Archive".
class HostileInputTest : public ::testing::Test {
 protected:
  HostileInputTest() {
    writeFile(container() / "heartbeat", heartbeatAged(-3600));
    writeFile(container() / "destinations.json", destinationsJSON({"Archive"}));
  }

  fs::path container() const { return containerUnder(xdg_.path()); }
  const fs::path& xdg() const { return xdg_.path(); }

  std::unique_ptr<ExtensionProcess> startExtension() {
    return std::make_unique<ExtensionProcess>(grantedBundle().executable(),
                                              extensionOptions(xdg()));
  }

  // Checks that `extension` serves an ordinary menu request as usual.
  static void expectServing(ExtensionProcess& extension, std::int64_t id) {
    const std::optional<RpcResponse> response = roundTrip(extension, menuRequest(id));
    ASSERT_TRUE(response) << "the extension stopped serving";
    EXPECT_EQ(response->id, std::to_string(id));
    EXPECT_EQ(menuIn(response), runningMenu({"Archive"}));
  }

 private:
  TempDir xdg_;
};

// A selection of file URLs that makes its request line at least `bytes` long; answers the
// number of URLs through `count`.
std::string hugeSelection(std::size_t bytes, std::size_t* count) {
  const std::string folder =
      "\"file:///Users/jo/Documents/a%20folder" + std::string(200, 'f') + "/file-";
  std::string json = "[";
  json.reserve(bytes + 512);
  *count = 0;
  while (json.size() < bytes) {
    if (*count > 0) json += ",";
    json += folder;
    json += std::to_string(*count);
    json += ".txt\"";
    ++*count;
  }
  return json + "]";
}

// `depth` nested arrays around `inside`.
std::string nested(std::size_t depth, std::string_view inside = {}) {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// ---- Hostile lines, one after the other ----

struct HostileCase {
  std::string name;
  std::string line;
  // The error code of the answer, or 0 for a result.
  std::int64_t errorCode;
  // The result expected, as compact JSON; "menu" for the running menu.
  std::string result = {};
  std::string id = "null";  // the answer's id, as compact JSON
};

std::string menuKindRequest(std::string_view kind) {
  return rpcRequest("7", "menuForMenuKind", R"({"menuKind":)" + std::string(kind) + "}");
}

std::string tagRequest(std::string_view tag) {
  return rpcRequest("7", "sendAction",
                    R"({"action":"moveTo:","sender":{"tag":)" + std::string(tag) +
                        R"(},"selectedItemURLs":["file:///tmp/a"]})");
}

TEST_F(HostileInputTest, EveryHostileLineGetsAClearAnswerAndServingGoesOn) {
  std::size_t menuURLs = 0;
  std::size_t sortURLs = 0;
  const std::string menuSelection = hugeSelection(kTenMegabytes, &menuURLs);
  const std::string sortSelection = hugeSelection(kTenMegabytes, &sortURLs);
  std::string garbage(kTenMegabytes, '\0');
  std::mt19937 random(6);
  for (char& c : garbage) {
    do {
      c = static_cast<char>(random());
    } while (c == '\n');
  }
  const std::string digits400(400, '9');
  const std::string id7 = "7";

  const std::vector<HostileCase> cases = {
      // Ten megabytes on one line.
      {"10 MB of valid JSON: a menu for a huge selection",
       rpcRequest("7", "menuForMenuKind",
                  R"({"menuKind":0,"selectedItemURLs":)" + menuSelection + "}"),
       0, "menu", id7},
      {"10 MB of valid JSON: a sort of a huge selection", sortRequest(7, sortSelection), 0, "null",
       id7},
      {"10 MB of valid JSON: a string that nobody reads",
       rpcRequest("7", "directoryURLs",
                  R"({"padding":")" + std::string(kTenMegabytes, 'p') + "\"}"),
       0, R"(["file:///"])", id7},
      {"10 MB of random bytes", garbage, -32700},
      {"10 MB of one letter", std::string(kTenMegabytes, 'x'), -32700},
      // Deep nesting.
      {"arrays nested 100,000 deep", nested(100000), -32700},
      {"objects nested 100,000 deep",
       [] {
         std::string line;
         for (int i = 0; i < 100000; ++i) line += R"({"a":)";
         return line + "1" + std::string(100000, '}');
       }(),
       -32700},
      {"100,000 brackets never closed", std::string(100000, '['), -32700},
      {"a request whose params nest 100,000 deep",
       rpcRequest("7", "directoryURLs", R"({"x":)" + nested(100000) + "}"), -32700},
      {"a number beyond a double before 100,000 levels",
       rpcRequest("7", "directoryURLs", R"({"big":1e400,"x":)" + nested(100000) + "}"), -32602},
      {"nesting the parser takes, where a URL belongs",
       rpcRequest("7", "menuForMenuKind",
                  R"({"menuKind":0,"selectedItemURLs":[)" + nested(500, "1") + "]}"),
       -32602, "", id7},
      // Bytes that are not UTF-8.
      {"an overlong encoding", rpcRequest("7", "directory\xC0\xAFURLs"), -32700},
      {"a surrogate encoded in UTF-8", rpcRequest("7", "directory\xED\xA0\x80URLs"), -32700},
      {"a five-byte sequence", rpcRequest("7", "directory\xF8\x88\x80\x80\x80URLs"), -32700},
      {"a code point beyond U+10FFFF", rpcRequest("7", "directory\xF4\x90\x80\x80URLs"), -32700},
      {"a lone continuation byte", rpcRequest("7", "directory\x80URLs"), -32700},
      {"a sequence cut short by the closing quote", rpcRequest("7", "directoryURLs\xE6\x97"),
       -32700},
      {"a byte that is never UTF-8, outside strings", rpcRequest("7", "directoryURLs") + "\xFF",
       -32700},
      {"an unpaired surrogate escape", rpcRequest("7", "directoryURLs", R"({"x":"\ud800"})"),
       -32700},
      {"a selection URL that is not UTF-8",
       rpcRequest("7", "menuForMenuKind",
                  "{\"menuKind\":0,\"selectedItemURLs\":[\"file:///\xFF\"]}"),
       -32700},
      {"a percent-escaped path that is not UTF-8: handed over, but no request can hold it",
       sortRequest(7, R"(["file:///tmp/latin1-caf%E9"])"), 0, "null", id7},
      // NUL bytes.
      {"a NUL byte inside a string",
       R"({"jsonrpc":"2.0","id":7,"method":"directory)" + std::string(1, '\0') + R"(URLs"})",
       -32700},
      {"a NUL byte before the request", std::string(1, '\0') + rpcRequest("7", "directoryURLs"),
       -32700},
      {"a NUL byte after the request", rpcRequest("7", "directoryURLs") + std::string(1, '\0'),
       -32700},
      {"a line of NUL bytes", std::string(1000, '\0'), -32700},
      {"an escaped NUL in the method", rpcRequest("7", "directoryURLs\\u0000"), -32601, "", id7},
      {"an escaped NUL in the action",
       rpcRequest("7", "sendAction", R"({"action":"sortWithRules:\u0000"})"), -32602, "", id7},
      {"an escaped NUL in a selection URL",
       rpcRequest("7", "menuForMenuKind",
                  R"({"menuKind":0,"selectedItemURLs":["file:///tmp/a\u0000b"]})"),
       -32602, "", id7},
      {"an escaped NUL in the id", rpcRequest(R"("a\u0000b")", "directoryURLs"), 0,
       R"(["file:///"])", R"("a\u0000b")"},
      // menuKind beyond its range.
      {"menuKind -1", menuKindRequest("-1"), -32602, "", id7},
      // A number beyond 64-bit integers and doubles leaves the whole request unread, its id
      // too: it is refused as out of range, with the id null.
      {"menuKind -2^63 - 1", menuKindRequest("-9223372036854775809"), -32602},
      {"menuKind 2^64", menuKindRequest("18446744073709551616"), -32602},
      {"menuKind of 400 digits", menuKindRequest(digits400), -32602},
      {"menuKind of minus 400 digits", menuKindRequest("-" + digits400), -32602},
      {"menuKind 1e400", menuKindRequest("1e400"), -32602},
      {"menuKind -1e400", menuKindRequest("-1e400"), -32602},
      {"menuKind 1e-400", menuKindRequest("1e-400"), -32602, "", id7},
      {"menuKind 2^64 - 1, the largest", menuKindRequest("18446744073709551615"), 0, "null", id7},
      {"menuKind -0, which is 0", menuKindRequest("-0"), 0, "menu", id7},
      // tag beyond its range.
      {"tag 2^63", tagRequest("9223372036854775808"), -32602, "", id7},
      {"tag -2^63 - 1", tagRequest("-9223372036854775809"), -32602},
      {"tag 2^64 - 1", tagRequest("18446744073709551615"), -32602, "", id7},
      {"tag of 400 digits", tagRequest(digits400), -32602},
      {"tag 1e400", tagRequest("1e400"), -32602},
      {"tag -2^63, the smallest: no destination there", tagRequest("-9223372036854775808"), 0,
       "null", id7},
      {"tag 2^63 - 1, the largest: no destination there", tagRequest("9223372036854775807"), 0,
       "null", id7},
      // id beyond every range.
      {"id 2^64 - 1", rpcRequest("18446744073709551615", "directoryURLs"), 0, R"(["file:///"])",
       "18446744073709551615"},
      {"id -2^63", rpcRequest("-9223372036854775808", "directoryURLs"), 0, R"(["file:///"])",
       "-9223372036854775808"},
      {"id 2^64", rpcRequest("18446744073709551616", "directoryURLs"), -32602},
      {"id -2^63 - 1", rpcRequest("-9223372036854775809", "directoryURLs"), -32602},
      {"id of 400 digits", rpcRequest("1" + digits400.substr(1, 300), "directoryURLs"), -32602},
      {"id 1e400", rpcRequest("1e400", "directoryURLs"), -32602},
      {"id -1e400", rpcRequest("-1e400", "directoryURLs"), -32602},
      {"an unknown member holding a number beyond 64 bits",
       rpcRequest("7", "directoryURLs", R"({"extra":123456789012345678901234567890})"), -32602},
      {"id 1e-400, read as 0", rpcRequest("1e-400", "directoryURLs"), 0, R"(["file:///"])", "0"},
  };

  std::unique_ptr<ExtensionProcess> extension = startExtension();
  std::int64_t checkID = 1000;
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<RpcResponse> response = roundTrip(*extension, c.line);
    ASSERT_TRUE(response) << "no answer";
    if (c.errorCode != 0) {
      ASSERT_TRUE(response->error) << "answered with " << response->result->substr(0, 300);
      EXPECT_EQ(response->error->code, c.errorCode) << response->error->message.substr(0, 300);
      EXPECT_NE(response->error->message, "") << "the message says what was wrong";
    } else {
      ASSERT_FALSE(response->error) << response->error->message.substr(0, 300);
      if (c.result == "menu") {
        EXPECT_EQ(menuIn(response), runningMenu({"Archive"}));
      } else {
        EXPECT_EQ(response->result, c.result);
      }
    }
    EXPECT_EQ(response->id, c.id);
    expectServing(*extension, checkID++);
  }
  extension->closeInput();
  EXPECT_EQ(readAllLines(*extension), std::vector<std::string>{});
  EXPECT_EQ(extension->wait(), kSuccess);

  // Of the two sorts, only the huge selection could be handed over, all of it.
  const HandoffContents contents = readHandoff(container() / "Handoff");
  EXPECT_EQ(contents.faults, std::vector<std::string>{});
  EXPECT_EQ(contents.temporaries, 0u);
  ASSERT_EQ(contents.requests.size(), 1u);
  EXPECT_EQ(contents.requests.front().paths.size(), sortURLs);
  EXPECT_EQ(contents.requests.front().paths.back(), "/Users/jo/Documents/a folder" +
                                                        std::string(200, 'f') + "/file-" +
                                                        std::to_string(sortURLs - 1) + ".txt");
  std::cout << "[ figures  ] " << cases.size() << " hostile lines, each followed by a good one; "
            << menuURLs << " and " << sortURLs << " URLs on the 10 MB lines\n";
}

TEST_F(HostileInputTest, ALineTooLongToKeepIsRefusedWithoutBeingKeptAndServingGoesOn) {
  // A sort of a selection on one line of 512 MiB, eight times the 64 MiB that the extension
  // keeps of a line, sent piece by piece. The extension refuses it as a whole without
  // keeping it: nothing of it is acted upon, the memory the extension ever held stays well
  // below the line, and the next request is served. (The peak is about twice what is kept,
  // as the buffer grows by doubling; under ASan, whose quarantine holds on to the buffers it
  // outgrew, some three and a half times.)
  constexpr std::size_t kLineBytes = std::size_t{512} << 20;
  constexpr long kMostResidentKiB = 320 * 1024;
  const std::string head = R"({"jsonrpc":"2.0","id":7,"method":"sendAction","params":)"
                           R"({"action":"sortWithRules:","selectedItemURLs":[)";
  std::string urls;  // one mebibyte of URLs, each followed by a comma
  for (std::size_t i = 0; urls.size() < (std::size_t{1} << 20); ++i) {
    urls += "\"file:///Users/jo/Documents/a%20folder/file-" + std::to_string(i) + ".txt\",";
  }
  std::unique_ptr<ExtensionProcess> extension = startExtension();
  extension->send(head);
  std::size_t sent = head.size();
  while (sent < kLineBytes) {
    extension->send(urls);
    sent += urls.size();
  }
  extension->sendLine(R"("file:///Users/jo/Documents/last.txt"]}})");

  const std::optional<RpcResponse> response = nextResponse(*extension);
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->error) << "a line beyond what is kept was taken";
  EXPECT_EQ(response->error->code, -32600) << response->error->message;
  EXPECT_NE(response->error->message, "");
  const long peakKiB = peakResidentKiB(extension->pid());
  EXPECT_GT(peakKiB, 0);
  EXPECT_LT(peakKiB, kMostResidentKiB) << "the extension held on to much of the line";
  const HandoffContents contents = readHandoff(container() / "Handoff");
  EXPECT_EQ(contents.faults, std::vector<std::string>{});
  EXPECT_EQ(contents.requests.size(), 0u) << "a refused line is not acted upon";
  expectServing(*extension, 8);
  EXPECT_EQ(extension->wait(), kSuccess);
  std::cout << "[ figures  ] a line of " << (sent >> 20) << " MiB refused; the extension's peak "
            << (peakKiB >> 10) << " MiB\n";
}

// ---- Many requests before any answer is read ----

TEST_F(HostileInputTest, TenThousandPipelinedRequestsAreAllAnsweredInOrder) {
  constexpr int kRequests = 10000;
  constexpr int kSortEvery = 400;
  struct Expected {
    std::string id;
    std::int64_t errorCode;  // 0 for a result
    std::string result;      // "menu" for the running menu
  };
  std::vector<Expected> expected;
  std::vector<std::string> sortedPaths;
  auto extension =
      std::make_unique<ExtensionProcess>(grantedBundle().executable(), extensionOptions(xdg()));
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = std::to_string(i);
    if (i % kSortEvery == kSortEvery - 1) {
      sortedPaths.push_back("/tmp/pipelined-" + id);
      extension->sendLine(sortRequest(i, selectionOf({sortedPaths.back()})));
      expected.push_back({id, 0, "null"});
      continue;
    }
    switch (i % 7) {
      case 0:
        extension->sendLine(menuRequest(i));
        expected.push_back({id, 0, "menu"});
        break;
      case 1:
        extension->sendLine(rpcRequest("\"s" + id + "\"", "menuForMenuKind", R"({"menuKind":1})"));
        expected.push_back({"\"s" + id + "\"", 0, "null"});
        break;
      case 2:
        extension->sendLine(rpcRequest(id, "directoryURLs"));
        expected.push_back({id, 0, R"(["file:///"])"});
        break;
      case 3:
        extension->sendLine("not JSON " + id);
        expected.push_back({"null", -32700, ""});
        break;
      case 4:
        extension->sendLine(rpcRequest(id, "noSuchMethod"));
        expected.push_back({id, -32601, ""});
        break;
      case 5:  // no id: carried out, never answered
        extension->sendLine(
            R"({"jsonrpc":"2.0","method":"menuForMenuKind","params":{"menuKind":0}})");
        break;
      default:
        extension->sendLine(menuKindRequest("-" + id));
        expected.push_back({"7", -32602, ""});
    }
  }
  extension->closeInput();
  std::size_t index = 0;
  for (const Expected& e : expected) {
    SCOPED_TRACE("answer " + std::to_string(index++) + ", id " + e.id);
    const std::optional<RpcResponse> response = nextResponse(*extension);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->id, e.id) << "answers come in the order of their requests";
    if (e.errorCode != 0) {
      ASSERT_TRUE(response->error);
      EXPECT_EQ(response->error->code, e.errorCode);
    } else if (e.result == "menu") {
      EXPECT_EQ(menuIn(response), runningMenu({"Archive"}));
    } else {
      EXPECT_EQ(response->result, e.result);
    }
  }
  EXPECT_EQ(extension->readLine(), std::nullopt) << "no answer beyond those owed";
  EXPECT_EQ(extension->wait(), kSuccess);

  const HandoffContents contents = readHandoff(container() / "Handoff");
  EXPECT_EQ(contents.faults, std::vector<std::string>{});
  std::vector<std::string> handedOver;
  for (const container::HandoffRequest& request : contents.requests) {
    ASSERT_EQ(request.paths.size(), 1u);
    handedOver.push_back(request.paths.front());
  }
  std::sort(handedOver.begin(), handedOver.end());
  std::sort(sortedPaths.begin(), sortedPaths.end());
  EXPECT_EQ(handedOver, sortedPaths);
  std::cout << "[ figures  ] " << kRequests << " requests pipelined, " << expected.size()
            << " answers owed and received in order\n";
}

// ---- The ends of the pipes ----

TEST_F(HostileInputTest, InputThatEndsInTheMiddleOfALineEndsTheExtensionCleanly) {
  struct Case {
    const char* name;
    std::string tail;             // the bytes after the last line end
    std::int64_t lastAnswerCode;  // the error code of the answer to them; 0 for a result
    bool answered = true;
  };
  const std::string whole = rpcRequest("\"last\"", "directoryURLs");
  const Case cases[] = {
      {"a whole request without its line end", whole, 0},
      {"cut inside a member name", whole.substr(0, 30), -32700},
      {"cut inside a UTF-8 sequence",
       R"({"jsonrpc":"2.0","id":1,"method":"directoryURLs)"
       "\xE6\x97",
       -32700},
      {"cut after a backslash", R"({"jsonrpc":"2.0","id":1,"method":"directoryURLs\)", -32700},
      {"cut in the middle of a 10 MB line",
       R"({"jsonrpc":"2.0","id":1,"method":"directoryURLs","params":{"x":")" +
           std::string(kTenMegabytes, 'x'),
       -32700},
      {"cut right after a NUL byte", whole.substr(0, 20) + std::string(1, '\0'), -32700},
      {"cut after blanks", "  \t ", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionProcess extension(grantedBundle().executable(), extensionOptions(xdg()));
    ASSERT_TRUE(sends(extension, menuRequest(1) + "\n" + c.tail));
    extension.closeInput();
    const std::vector<std::string> answers = readAllLines(extension);
    EXPECT_EQ(extension.wait(), kSuccess);
    ASSERT_EQ(answers.size(), c.answered ? 2u : 1u);
    EXPECT_EQ(menuIn(tools::parseResponse(answers[0])), runningMenu({"Archive"}));
    if (!c.answered) continue;
    const RpcResponse last = tools::parseResponse(answers[1]);
    if (c.lastAnswerCode == 0) {
      EXPECT_EQ(last.id, R"("last")");
      EXPECT_EQ(last.result, R"(["file:///"])");
    } else {
      ASSERT_TRUE(last.error) << answers[1];
      EXPECT_EQ(last.error->code, c.lastAnswerCode);
    }
  }
}

TEST_F(HostileInputTest, AFinderThatStopsReadingEndsTheExtensionWithoutSIGPIPE) {
  enum class When { beforeTheFirstRequest, afterSomeAnswers, whileTheExtensionIsBlockedWriting };
  struct Case {
    const char* name;
    When when;
  };
  const Case cases[] = {
      {"output closed before the first request", When::beforeTheFirstRequest},
      {"output closed after three answers were read", When::afterSomeAnswers},
      {"output closed while the extension waits to write an answer",
       When::whileTheExtensionIsBlockedWriting},
  };
  constexpr int kMoreRequests = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionProcess extension(grantedBundle().executable(), extensionOptions(xdg()));
    switch (c.when) {
      case When::beforeTheFirstRequest:
        break;
      case When::afterSomeAnswers:
        for (int i = 0; i < 3; ++i) {
          ASSERT_TRUE(sends(extension, menuRequest(i) + "\n"));
          ASSERT_TRUE(extension.readLine());
        }
        break;
      case When::whileTheExtensionIsBlockedWriting:
        // Both pipes full: the extension waits to write, and takes no more input.
        EXPECT_GT(extension.fillInput(menuRequest(1) + "\n"), 0u);
        break;
    }
    extension.closeOutput();
    // The Finder goes on sending; the extension has to notice and end, not die.
    int sent = 0;
    while (sent < kMoreRequests && sends(extension, menuRequest(sent) + "\n")) ++sent;
    EXPECT_LT(sent, kMoreRequests) << "the extension went on reading with nobody to answer";
    const ExitStatus status = extension.wait();
    EXPECT_EQ(status, kSuccess);
    EXPECT_NE(status.signal, SIGPIPE);
  }
}

}  // namespace
}  // namespace quelm::testing::robustness
