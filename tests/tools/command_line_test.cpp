// The command-line conventions of quelm-finder, quelm-host and scripts/demo, each run as a
// person runs it: a misused command line is one line naming what was wrong and one saying
// where the help is, with exit status 2; the help is on standard output, with status 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/extension_process.hpp"
#include "support/temp_dir.hpp"

namespace quelm::testing {
namespace {

namespace fs = std::filesystem;
using tools::ExitStatus;
using tools::ExtensionProcess;

const std::string kFinder = (fs::path(QUELM_BINARY_DIR) / "quelm-finder").string();
const std::string kHost = (fs::path(QUELM_BINARY_DIR) / "quelm-host").string();
const std::string kDemo = (fs::path(QUELM_SOURCE_DIR) / "scripts" / "demo").string();

struct CommandRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `command` with its data, should it reach any, in a directory of its own.
CommandRun runCommand(const std::vector<std::string>& command) {
  TempDir dir;
  ExtensionProcess::Options options;
  options.arguments.assign(command.begin() + 1, command.end());
  options.environment = {
      {"XDG_DATA_HOME", (dir.path() / "data").string()},
      {"HOME", (dir.path() / "home").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
      // The demo builds nothing with this.
      {"QUELM_BUILD_DIR", QUELM_BINARY_DIR},
  };
  options.workingDirectory = dir.path();
  options.captureStandardError = true;
  ExtensionProcess process(command.front(), options);
  CommandRun run;
  run.status = process.wait();
  run.out = process.remainingOutput();
  run.err = process.standardError();
  return run;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += "[" + word + "] ";
  return text;
}

TEST(CommandLineTest, AMisusedCommandLineIsOneLineAndWhereTheHelpIs) {
  struct {
    std::vector<std::string> command;
    std::string message;  // the first line, after "<name>: "
  } const cases[] = {
      // quelm-finder
      {{kFinder}, "no command given"},
      {{kFinder, "frobnicate", "a"}, "unknown command 'frobnicate'"},
      {{kFinder, "choose"}, "choose needs a TITLE"},
      {{kFinder, "menu"}, "menu needs at least one FILE"},
      {{kFinder, "choose", "Sort with Rules"}, "choose needs at least one FILE"},
      {{kFinder, "menu", ""}, "a FILE is empty"},
      {{kFinder, "--extension"}, "option '--extension' needs a value"},
      {{kFinder, "--extension=", "menu", "a"}, "option '--extension' needs a value"},
      {{kFinder, "--version=1"}, "option '--version' takes no value"},
      {{kFinder, "--help=yes"}, "option '--help' takes no value"},
      {{kFinder, "--verbose", "menu", "a"}, "unknown option '--verbose'"},
      {{kFinder, "--", "--verbose"}, "unknown command '--verbose'"},
      {{kFinder, "-x", "menu", "a"}, "unknown option '-x'"},
      {{kFinder, "menu", "-x"}, "unknown option '-x'"},
      {{kFinder, "-hx"}, "unknown option '-x'"},
      // quelm-host
      {{kHost, "--json=1"}, "option '--json' takes no value"},
      {{kHost, "--once=yes"}, "option '--once' takes no value"},
      {{kHost, "--version=1"}, "option '--version' takes no value"},
      {{kHost, "--verbose"}, "unknown option '--verbose'"},
      {{kHost, "-x"}, "unknown option '-x'"},
      {{kHost, "file"}, "unexpected argument 'file'"},
      {{kHost, "--", "--once"}, "unexpected argument '--once'"},
      {{kHost, "--destination"}, "option '--destination' needs a value"},
      {{kHost, "--once", "--group"}, "option '--group' needs a value"},
      {{kHost, "--dest"}, "option '--destination' needs a value"},
      {{kHost, "--jsonl"}, "unknown option '--jsonl'"},
      {{kHost, "--once", "--group", "a/b"},
       "option '--group': \"a/b\" cannot name a container: it holds \"/\" or is \".\" or "
       "\"..\""},
      {{kHost, "--group=.."},
       "option '--group': \"..\" cannot name a container: it holds \"/\" or is \".\" or "
       "\"..\""},
      {{kHost, "--group", "g", "--destination", "a\xff"},
       "option '--destination': the name \"a\\ufffd\" is not UTF-8"},
      {{kHost, "--group", "g", "--destination", ""}, "option '--destination' needs a value"},
      {{kHost, "--parent", "12x"}, "option '--parent': \"12x\" is no process id"},
      {{kHost, "--parent", "0"}, "option '--parent': \"0\" is no process id"},
      // scripts/demo
      {{"/bin/bash", kDemo, "--real"}, "unknown option '--real'"},
      {{"/bin/bash", kDemo, "--real-session=1"}, "option '--real-session' takes no value"},
      {{"/bin/bash", kDemo, "now"}, "unexpected argument 'now'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.command));
    // The demo names itself as it was called.
    const std::string name = c.command.front() == kFinder ? "quelm-finder"
                             : c.command.front() == kHost ? "quelm-host"
                                                          : "scripts/demo";
    const CommandRun run = runCommand(c.command);
    EXPECT_EQ(run.status, (ExitStatus{true, 2, 0}));
    EXPECT_EQ(run.out, "");
    const std::string program = name == "scripts/demo" ? kDemo : name;
    EXPECT_EQ(run.err, program + ": " + c.message + "\nTry '" + program +
                           " --help' for more information.\n");
  }
}

TEST(CommandLineTest, HelpAndVersionGoToStandardOutput) {
  struct {
    std::vector<std::string> command;
    std::string startOfOut;
    bool isHelp;
  } const cases[] = {
      {{kFinder, "--help"}, "usage: quelm-finder", true},
      {{kFinder, "-h"}, "usage: quelm-finder", true},
      {{kFinder, "--he"}, "usage: quelm-finder", true},
      {{kFinder, "menu", "a", "--help"}, "usage: quelm-finder", true},
      {{kFinder, "--version"}, "quelm-finder 1.", false},
      {{kHost, "--help"}, "usage: quelm-host", true},
      {{kHost, "-h"}, "usage: quelm-host", true},
      {{kHost, "--once", "--help"}, "usage: quelm-host", true},
      {{kHost, "--version"}, "quelm-host 1.", false},
      {{"/bin/bash", kDemo, "--help"}, "usage: ", true},
      {{"/bin/bash", kDemo, "-h"}, "usage: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.command));
    const CommandRun run = runCommand(c.command);
    EXPECT_EQ(run.status, (ExitStatus{true, 0, 0}));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with(c.startOfOut)) << run.out;
    if (c.isHelp) {
      EXPECT_NE(run.out.find("-h, --help"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("Exit status:"), std::string::npos) << run.out;
    }
  }
}

}  // namespace
}  // namespace quelm::testing
