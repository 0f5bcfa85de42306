// NSExtensionMain on Linux: the serve loop of the extension host protocol
// (platform/linux/extension_host.hpp), one request a line, answered in order.

#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "platform/extension_main.hpp"
#include "platform/linux/extension_host.hpp"
#include "platform/linux/main_bundle.hpp"
#include "platform/linux/sandbox.hpp"
#include "platform/posix.hpp"

namespace quelm::platform {
namespace {

std::map<std::string, PrincipalClassFactory, std::less<>>& classRegistry() {
  static std::map<std::string, PrincipalClassFactory, std::less<>> registry;
  return registry;
}

// Room taken for a line up to this size is kept for the next one; a longer line's goes back.
constexpr size_t kKeptLineCapacity = size_t{4} << 20;

// Reads standard input line by line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Result { line, tooLong, end };

  // The next line, without its "\n". A last line without "\n" counts as a line.
  Result next(std::string* line) {
    bool tooLong = false;
    line->clear();
    for (;;) {
      const size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        if (!tooLong) line->assign(buffer_, 0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        return tooLong ? Result::tooLong : Result::line;
      }
      if (buffer_.size() > linux_host::kMaxRequestLineBytes) {
        // Drop what has come of an over-long line, and go on dropping to its end.
        tooLong = true;
        buffer_.clear();
      }
      scanned_ = buffer_.size();
      if (!fill()) {
        if (tooLong) return Result::tooLong;
        if (buffer_.empty()) return Result::end;
        line->swap(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return Result::line;
      }
    }
  }

  // Gives back the room that a very long line took, keeping what was read beyond it (by a
  // swap: an assigned short copy would keep the room). Answers whether there was such room.
  bool releaseLargeBuffer() {
    if (buffer_.capacity() <= kKeptLineCapacity) return false;
    std::string(buffer_).swap(buffer_);
    return true;
  }

 private:
  // Appends what the input has; false at end of input or on a read error.
  bool fill() {
    char chunk[65536];
    for (;;) {
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
};

}  // namespace

bool registerClass(std::string_view name, PrincipalClassFactory factory) {
  classRegistry().emplace(std::string(name), factory);
  return true;
}

int NSExtensionMain(int argc, char** argv) {
  // The Finder may close its end at any time; a write then fails instead of killing us.
  signal(SIGPIPE, SIG_IGN);
  // Freed room is kept for the next request, which takes blocks of the same sizes, up to
  // glibc's own ceilings. Left to adapt its bounds, the allocator gives the top of its heap
  // back between requests: a menu of 3,000 destinations then takes 0.57 ms of CPU and 130
  // page faults, against 0.36 ms and none. A very long line's room goes back through
  // malloc_trim below.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  const char* program = argc > 0 ? argv[0] : "extension";

  const PropertyListValue* extension = linux_host::mainBundle().info.member("NSExtension");
  const PropertyListValue* principal =
      extension != nullptr ? extension->member("NSExtensionPrincipalClass") : nullptr;
  if (principal == nullptr || principal->text() == nullptr) {
    if (linux_host::mainBundle().directory.empty()) {
      fprintf(stderr,
              "%s: the executable does not stand in <name>.appex/Contents/MacOS/, so it has no "
              "bundle and no Info dictionary to name its NSExtensionPrincipalClass\n",
              program);
      return 1;
    }
    fprintf(stderr, "%s: the Info dictionary names no NSExtensionPrincipalClass\n", program);
    return 1;
  }
  const auto found = classRegistry().find(*principal->text());
  if (found == classRegistry().end()) {
    fprintf(stderr, "%s: unknown principal class \"%s\"\n", program, principal->text()->c_str());
    return 1;
  }

  // From here on the process reaches only what the App Sandbox would let it reach.
  linux_host::enterSandbox();
  const std::unique_ptr<FIFinderSync> instance = found->second();
  LineReader input(STDIN_FILENO);
  std::string line;
  // One string holds every answer, so that a large menu's answer is written into memory that
  // is already there: a menu of 100,000 destinations takes 15 ms of CPU, against 36 ms and
  // 12,700 page faults with an answer grown afresh.
  std::string response;
  for (;;) {
    const auto read = input.next(&line);
    if (read == LineReader::Result::end) break;
    if (read == LineReader::Result::line && line.find_first_not_of(" \t\r") == std::string::npos) {
      continue;  // blank lines are skipped
    }
    if (read == LineReader::Result::tooLong) {
      linux_host::answerLineTooLong(response);
    } else {
      linux_host::checkContainersAgain();
      linux_host::answerRequest(*instance, line, response);
    }
    // A very long line's room goes back once it is served: the line's, the reader's, and the
    // parser's, which the allocator keeps unless asked.
    const bool longLine = line.capacity() > kKeptLineCapacity;
    if (longLine) std::string().swap(line);
    if (input.releaseLargeBuffer() || longLine) malloc_trim(0);
    if (response.empty()) continue;
    if (!posix::writeAll(STDOUT_FILENO, response)) break;  // the Finder has gone
  }
  return 0;
}

}  // namespace quelm::platform
