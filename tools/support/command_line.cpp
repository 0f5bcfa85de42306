#include "support/command_line.hpp"

#include <unistd.h>

#include <exception>
#include <optional>

#include "platform/posix.hpp"

namespace quelm::tools {

namespace {

constexpr OptionSpec kHelp{"help", false};
constexpr OptionSpec kVersion{"version", false};

// The option that `name` names: itself, or the one option that it is a prefix of. Throws
// UsageError when it names none or several.
const OptionSpec& findOption(const Tool& tool, std::string_view name) {
  std::vector<const OptionSpec*> all;
  for (const OptionSpec& option : tool.options) all.push_back(&option);
  all.push_back(&kHelp);
  all.push_back(&kVersion);
  std::vector<const OptionSpec*> prefixed;
  for (const OptionSpec* option : all) {
    if (option->name == name) return *option;
    if (option->name.starts_with(name)) prefixed.push_back(option);
  }
  if (prefixed.size() == 1 && !name.empty()) return *prefixed.front();
  std::string message =
      prefixed.empty() || name.empty() ? "unknown option '--" : "ambiguous option '--";
  message += std::string(name) + "'";
  if (prefixed.size() > 1 && !name.empty()) {
    message += " (could be";
    for (const OptionSpec* option : prefixed) message += " --" + std::string(option->name);
    message += ")";
  }
  throw UsageError{message};
}

}  // namespace

Arguments readArguments(const Tool& tool, int argc, char** argv) {
  Arguments arguments;
  for (int at = 1; at < argc; ++at) {
    const std::string_view argument = argv[at];
    if (argument == "--") {
      arguments.operands.insert(arguments.operands.end(), argv + at + 1, argv + argc);
      break;
    }
    if (argument.starts_with("--")) {
      const std::size_t equals = argument.find('=');
      const std::string_view name =
          argument.substr(2, equals == std::string_view::npos ? equals : equals - 2);
      const OptionSpec& option = findOption(tool, name);
      const std::string shown = "'--" + std::string(option.name) + "'";
      if (!option.takesValue) {
        if (equals != std::string_view::npos)
          throw UsageError{"option " + shown + " takes no value"};
        arguments.options.emplace_back(option.name, std::string());
        continue;
      }
      std::optional<std::string> value;
      if (equals != std::string_view::npos) {
        value = std::string(argument.substr(equals + 1));
      } else if (at + 1 < argc) {
        value = argv[++at];
      }
      if (!value || value->empty()) throw UsageError{"option " + shown + " needs a value"};
      arguments.options.emplace_back(option.name, std::move(*value));
      continue;
    }
    if (argument.size() > 1 && argument[0] == '-') {
      // The one short option is -h.
      for (const char letter : argument.substr(1)) {
        if (letter != 'h') throw UsageError{"unknown option '-" + std::string(1, letter) + "'"};
      }
      arguments.options.emplace_back(kHelp.name, std::string());
      continue;
    }
    arguments.operands.emplace_back(argument);
  }
  return arguments;
}

int runTool(const Tool& tool, int argc, char** argv,
            const std::function<int(const Arguments&)>& run) {
  const auto write = [&tool](int fd, std::string_view bytes) {
    if (tool.write) {
      tool.write(fd, bytes);
    } else {
      platform::posix::writeAll(fd, bytes);
    }
  };
  const std::string prefix = std::string(tool.name) + ": ";
  try {
    const Arguments arguments = readArguments(tool, argc, argv);
    for (const auto& [name, value] : arguments.options) {
      if (name == kHelp.name) {
        write(STDOUT_FILENO, tool.help);
        return 0;
      }
    }
    for (const auto& [name, value] : arguments.options) {
      if (name == kVersion.name) {
        write(STDOUT_FILENO, std::string(tool.name) + " " + std::string(tool.version) + "\n");
        return 0;
      }
    }
    return run(arguments);
  } catch (const UsageError& error) {
    write(STDERR_FILENO, prefix + error.message + "\nTry '" + std::string(tool.name) +
                             " --help' for more information.\n");
    return 2;
  } catch (const Failure& failure) {
    write(STDERR_FILENO, prefix + failure.message + "\n");
    return 1;
  } catch (const std::exception& error) {
    write(STDERR_FILENO, prefix + error.what() + "\n");
    return 1;
  }
}

}  // namespace quelm::tools
