// The command-line conventions that the tools share: GNU long options, "-h"/"--help" and
// "--version" on standard output with exit status 0, a failure as one line with exit status
// 1, and a misused command line as one line naming what was wrong, then where to find the
// help, with exit status 2.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm::tools {

// The command line is not one that the tool knows; exit status 2. The message names the
// option or argument at fault.
struct UsageError {
  std::string message;
};

// A failure already worth one message; exit status 1.
struct Failure {
  std::string message;
};

// A long option of a tool, besides --help and --version.
struct OptionSpec {
  std::string_view name;  // without the leading "--"
  bool takesValue = false;
};

// The command line as read: the options in the order given, each with its value (empty for
// an option that takes none), and the operands.
struct Arguments {
  std::vector<std::pair<std::string_view, std::string>> options;
  std::vector<std::string> operands;
};

struct Tool {
  std::string_view name;  // as the user types it: "quelm-host"
  std::string_view version;
  std::string_view help;  // the text of --help
  std::span<const OptionSpec> options;
  // Writes bytes to a descriptor; the tool's own, when it must do more than posix::writeAll.
  std::function<void(int fd, std::string_view bytes)> write;
};

// Reads `argv` the way getopt_long does (options may stand anywhere before "--", a long
// option's unique prefix stands for it, a value follows as the next argument or after "=").
// Throws UsageError naming the option at fault. Help and version are options here too:
// "help" (from -h or --help) and "version".
Arguments readArguments(const Tool& tool, int argc, char** argv);

// The whole of a tool's main(): reads the command line, answers --help and --version, and
// otherwise answers `run`'s status. UsageError and Failure (and any other exception) thrown
// by either become their message on standard error after "<name>: " and exit status 2 or 1.
int runTool(const Tool& tool, int argc, char** argv,
            const std::function<int(const Arguments&)>& run);

}  // namespace quelm::tools
