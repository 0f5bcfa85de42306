// quelm-finder: plays the Finder for the extension. It starts the extension as the Finder
// would, asks it for the contextual menu of the given files and shows it, or chooses an
// item of the "Quelm" submenu by its title and sends the item's action.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/main_bundle.hpp"
#include "platform/linux/property_list.hpp"
#include "platform/posix.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "support/command_line.hpp"
#include "support/extension_process.hpp"
#include "support/menu_tree.hpp"
#include "support/shared_container.hpp"

namespace {

namespace fs = std::filesystem;
using quelm::tools::ExtensionProcess;
using quelm::tools::Menu;
using quelm::tools::MenuItem;

constexpr std::string_view kUsage =
    "usage: quelm-finder [--extension PATH] menu FILE...\n"
    "       quelm-finder [--extension PATH] choose TITLE FILE...\n"
    "\n"
    "Plays the Finder for the Quelm extension: starts it, asks it for the contextual menu\n"
    "of the selected FILEs and prints the menu (menu), or picks the item titled TITLE in\n"
    "the \"Quelm\" submenu and sends its action for the FILEs (choose). At least one FILE\n"
    "is needed; each is made absolute against the working directory, \".\" and \"..\"\n"
    "taken away, and a directory ends with \"/\", as the Finder names it. Every FILE's\n"
    "path must be UTF-8. What the extension logs is passed on, with its reasons: why the\n"
    "menu holds only the hint or no destination, and whether a request was written. An\n"
    "extension that sends nothing for 5 seconds is given up.\n"
    "\n"
    "  --extension PATH  the extension: its .appex bundle or its executable (default: the\n"
    "                    QuelmFinderSync.appex beside quelm-finder)\n"
    "  -h, --help        print this help and exit\n"
    "      --version     print the version and exit\n"
    "  --                ends the options: a FILE or TITLE after it may start with \"-\"\n"
    "\n"
    "Exit status: 0 when the menu was shown, or the extension wrote the chosen item's\n"
    "request (its id is printed); 1 when it did not (no such item, a request not written,\n"
    "a move that found no destination), the extension failed or the output could not be\n"
    "written; 2 when the command line is misused.\n";

constexpr std::string_view kDefaultExecutableName = "QuelmFinderSync";
constexpr std::string_view kItemsMenuTitle = "Quelm";
// How long the extension may send nothing before it counts as hung.
constexpr std::chrono::milliseconds kSilenceTimeout{5000};

using quelm::tools::Failure;
using quelm::tools::UsageError;

constexpr quelm::tools::OptionSpec kOptions[] = {{"extension", true}};

struct Command {
  fs::path extension;
  std::string verb;  // "menu" or "choose"
  std::string title;
  std::vector<std::string> files;
};

Command readCommand(const quelm::tools::Arguments& arguments) {
  Command command;
  for (const auto& [name, value] : arguments.options) {
    if (name == "extension") command.extension = value;
  }
  const std::vector<std::string>& args = arguments.operands;
  std::size_t at = 0;
  if (at >= args.size()) throw UsageError{"no command given"};
  command.verb = args[at++];
  if (command.verb == "choose") {
    if (at >= args.size()) throw UsageError{"choose needs a TITLE"};
    command.title = args[at++];
  } else if (command.verb != "menu") {
    throw UsageError{"unknown command '" + command.verb + "'"};
  }
  for (; at < args.size(); ++at) {
    if (args[at].empty()) throw UsageError{"a FILE is empty"};
    command.files.push_back(args[at]);
  }
  if (command.files.empty()) throw UsageError{command.verb + " needs at least one FILE"};
  return command;
}

// The executable to run for `given`: a bundle directory stands for
// Contents/MacOS/<CFBundleExecutable>, anything else for itself.
fs::path extensionExecutable(const fs::path& given) {
  std::error_code error;
  if (!fs::is_directory(given, error)) return given;
  std::string name(kDefaultExecutableName);
  const auto info = quelm::platform::linux_host::readPropertyListDictionary(
      (given / "Contents" / "Info.plist").string());
  if (const auto* value = info ? info->member("CFBundleExecutable") : nullptr) {
    if (const std::string* text = value->text()) {
      if (text->empty() || *text == "." || *text == ".." || text->find('/') != std::string::npos) {
        throw Failure{"the bundle's CFBundleExecutable \"" + *text + "\" is no plain file name"};
      }
      name = *text;
    }
  }
  return given / "Contents" / "MacOS" / name;
}

// Writes `text` to standard output; throws Failure when it cannot.
void print(std::string_view text) {
  if (!quelm::platform::posix::writeAll(STDOUT_FILENO, text)) {
    throw Failure{std::string("cannot write to standard output: ") + strerror(errno)};
  }
}

fs::path defaultExtension() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw Failure{"cannot find where quelm-finder lives: " + error.message()};
  return self.parent_path() / quelm::tools::kBundleName;
}

// The working directory, for `what`, a path given relative to it. Throws Failure when it
// is gone (removed, or no longer reachable from the root): the path then names nothing.
std::string workingDirectory(std::string_view what) {
  std::string buffer(PATH_MAX, '\0');
  if (getcwd(buffer.data(), buffer.size()) == nullptr) {
    throw Failure{std::string(what) + " needs the working directory, which cannot be found (" +
                  strerror(errno) + "); give it as an absolute path"};
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

// `file` as the Finder names a selected item: an absolute path (a relative one taken from
// `directory`, asked for only then), made lexically normal (no link is followed), and a
// directory ending with "/". Whether it is a directory is asked of the file system; a path
// that names nothing keeps the "/" that ends it as given.
std::string finderPath(const std::string& file, const std::function<std::string()>& directory) {
  const fs::path absolute = file.front() == '/' ? fs::path(file) : fs::path(directory()) / file;
  const std::string normal = absolute.lexically_normal().string();
  std::string path = quelm::platform::posix::withoutTrailingSlashes(normal);
  struct stat status {};
  const bool isDirectory =
      stat(path.c_str(), &status) == 0 ? S_ISDIR(status.st_mode) : normal.ends_with('/');
  if (isDirectory && path != "/") path += '/';
  return path;
}

// The file URLs of `files`, as the Finder gives them (finderPath). Throws Failure when the
// working directory is needed and gone, or naming the first path that is not UTF-8, which
// no file URL the extension takes can carry.
std::vector<quelm::platform::URL> selectedItemURLs(const std::vector<std::string>& files) {
  std::optional<std::string> directory;
  const auto workingDirectoryOnce = [&directory] {
    if (!directory) directory = workingDirectory("a relative FILE");
    return *directory;
  };
  std::vector<quelm::platform::URL> urls;
  for (const std::string& file : files) {
    const std::string path = finderPath(file, workingDirectoryOnce);
    if (!quelm::platform::isValidUTF8(path)) {
      throw Failure{"the path " + quelm::platform::quotedForTerminal(path) +
                    " is not UTF-8; nothing was sent"};
    }
    urls.push_back(
        quelm::platform::URL::fileURL(path, quelm::platform::DirectoryHint::inferFromPath));
  }
  return urls;
}

// `urls` as a JSON array of their texts.
std::string urlsJSON(const std::vector<quelm::platform::URL>& urls) {
  std::string json = "[";
  for (const quelm::platform::URL& url : urls) {
    if (json.size() > 1) json += ",";
    json += quelm::tools::jsonString(url.absoluteString());
  }
  return json + "]";
}

// "killed by signal N (name)" when the extension has ended, or ends now that its input is
// closed, by a signal; absent when it exits or does not end.
std::optional<std::string> signalThatEnded(ExtensionProcess& extension) {
  try {
    const quelm::tools::ExitStatus status = extension.wait();
    if (!status.exited) return status.describe();
  } catch (const quelm::tools::ProcessError&) {
    // It does not end: no signal ended it.
  }
  return std::nullopt;
}

// One request and its result, as JSON text. Protocol errors and broken responses end the
// tool.
std::string callExtension(ExtensionProcess& extension, std::string_view method,
                          const std::string& params, std::int64_t id) {
  std::optional<std::string> line;
  try {
    line = extension.call(method, params, id);
  } catch (const quelm::tools::ProcessError& error) {
    throw Failure{"the extension did not answer " + std::string(method) + ": " + error.what()};
  }
  if (!line) {
    throw Failure{"the extension ended without answering " + std::string(method) + " (" +
                  extension.wait().describe() + ")"};
  }
  quelm::tools::RpcResponse response;
  try {
    response = quelm::tools::parseResponse(*line);
  } catch (const quelm::tools::ProcessError& error) {
    // An extension that died by a signal may leave its answer cut short: the signal is
    // the cause then, not the answer's form.
    if (const auto signal = signalThatEnded(extension)) {
      throw Failure{"the extension was " + *signal + " while answering " + std::string(method)};
    }
    throw Failure{"bad response to " + std::string(method) + ": " + error.what() +
                  "\n  response: " + *line};
  }
  if (response.id != std::to_string(id)) {
    throw Failure{"the response to " + std::string(method) + " has id " + response.id + ", not " +
                  std::to_string(id)};
  }
  if (response.error) {
    throw Failure{"the extension answered " + std::string(method) + " with error " +
                  std::to_string(response.error->code) + ": " + response.error->message};
  }
  return *response.result;
}

std::optional<Menu> askForMenu(ExtensionProcess& extension, const std::string& urls) {
  std::string result = callExtension(extension, "menuForMenuKind",
                                     R"({"menuKind":0,"selectedItemURLs":)" + urls + "}", 1);
  try {
    return quelm::tools::parseMenuResult(result);
  } catch (const quelm::tools::MenuFormatError& error) {
    throw Failure{std::string("the extension's menu is malformed: ") + error.what()};
  }
}

std::string offeredTitles(const Menu& items) {
  std::string list;
  for (const MenuItem& item : items.items) {
    if (item.separatorItem) continue;
    list += "\n  " + quelm::platform::quotedForTerminal(item.title);
    if (!item.enabled) {
      list += " (disabled)";
    } else if (!item.action) {
      list += " (no action)";
    }
  }
  return list.empty() ? "\n  (none)" : list;
}

void finish(ExtensionProcess& extension) {
  quelm::tools::ExitStatus status;
  try {
    status = extension.wait();
  } catch (const quelm::tools::ProcessError& error) {
    throw Failure{std::string("the extension did not end: ") + error.what()};
  }
  if (!status.success()) throw Failure{"the extension ended with " + status.describe()};
}

// What the extension's log says of the request that an action was to write.
struct HandOff {
  bool said = false;  // a line says whether a request was written
  std::string id;     // the request's id, when one was written
};

// The hand-off that the extension's log tells of: the first of its lines that, after the
// extension's name, starts "hand-off request ". One that was written goes on
// "<id>.json written".
HandOff handOffIn(std::string_view log) {
  constexpr std::string_view kRequest = "hand-off request ";
  constexpr std::string_view kWritten = ".json written";
  while (!log.empty()) {
    const std::size_t end = std::min(log.find('\n'), log.size());
    std::string_view line = log.substr(0, end);
    log.remove_prefix(std::min(end + 1, log.size()));
    const std::size_t name = line.find(": ");
    if (name == std::string_view::npos) continue;
    line.remove_prefix(name + 2);
    if (!line.starts_with(kRequest)) continue;
    line.remove_prefix(kRequest.size());
    const std::size_t id = line.find(kWritten);
    if (id == std::string_view::npos || line.find(' ') < id) return {true, {}};
    return {true, std::string(line.substr(0, id))};
  }
  return {};
}

// Plays the Finder for `command` on the running `extension`. `notes` gathers what
// quelm-finder has to say besides, to follow the extension's own log.
int act(const Command& command, ExtensionProcess& extension, const std::string& urls,
        const std::vector<quelm::platform::URL>& selection, std::vector<std::string>& notes) {
  std::optional<Menu> menu = askForMenu(extension, urls);
  const Menu* items = menu ? quelm::tools::findSubmenu(*menu, kItemsMenuTitle) : nullptr;

  if (command.verb == "menu") {
    finish(extension);
    print(quelm::tools::renderMenu(menu));
    return 0;
  }

  if (items == nullptr) {
    throw Failure{"the extension offers no \"Quelm\" submenu; its menu is:\n" +
                  quelm::tools::renderMenu(menu)};
  }
  const MenuItem* chosen = nullptr;
  std::size_t matches = 0;
  for (const MenuItem& item : items->items) {
    if (!item.separatorItem && item.title == command.title) {
      if (chosen == nullptr) chosen = &item;
      ++matches;
    }
  }
  std::string quoted = quelm::platform::quotedForTerminal(command.title);
  if (chosen == nullptr) {
    throw Failure{"no item titled " + quoted +
                  " in the Quelm menu; on offer:" + offeredTitles(*items)};
  }
  if (!chosen->enabled) {
    throw Failure{quoted + " is disabled; on offer:" + offeredTitles(*items)};
  }
  if (!chosen->action) {
    throw Failure{quoted + " has no action; on offer:" + offeredTitles(*items)};
  }
  if (matches > 1) {
    notes.push_back(std::to_string(matches) + " items are titled " + quoted +
                    "; choosing the first (tag " + std::to_string(chosen->tag) + ")");
  }

  // The sender is the chosen item, with its title as the Finder passes it.
  std::string params = R"({"action":)" + quelm::tools::jsonString(*chosen->action) +
                       R"(,"sender":{"tag":)" + std::to_string(chosen->tag) + R"(,"title":)" +
                       quelm::tools::jsonString(chosen->title) + R"(},"selectedItemURLs":)" + urls +
                       "}";
  callExtension(extension, "sendAction", params, 2);
  finish(extension);
  // The protocol's answer to an action is null whatever happened; the extension's log says
  // whether a request was written.
  const HandOff handOff = handOffIn(extension.standardError());
  if (!handOff.said) {
    throw Failure{"chose " + quoted + ", but the extension did not say whether it wrote a request"};
  }
  if (handOff.id.empty()) {
    throw Failure{"chose " + quoted + ", but nothing was handed off; the extension's log says why"};
  }
  std::string out = "chose " + quoted + ": sent " + *chosen->action + " with sender tag " +
                    std::to_string(chosen->tag) + " and " + std::to_string(command.files.size()) +
                    " selected item" + (command.files.size() == 1 ? "" : "s") +
                    ", handed off as request " + handOff.id + "\n";
  for (const quelm::platform::URL& url : selection) out += "  " + url.absoluteString() + "\n";
  print(out);
  return 0;
}

int run(const Command& command) {
  fs::path given = command.extension.empty() ? defaultExtension() : command.extension;
  if (given.is_relative())
    given = fs::path(workingDirectory("a relative --extension PATH")) / given;
  const fs::path executable = extensionExecutable(given);
  // Checked before the extension starts, so that nothing at all is sent.
  const std::vector<quelm::platform::URL> selection = selectedItemURLs(command.files);
  const std::string urls = urlsJSON(selection);
  std::optional<ExtensionProcess> extension;
  try {
    ExtensionProcess::Options options;
    options.silenceTimeout = kSilenceTimeout;
    // With its reasons, collected so that quelm-finder can tell from it whether a hand-off
    // was made; passed on as it stands.
    options.environment = {{"QUELM_LOG_DEBUG", "1"}};
    options.captureStandardError = true;
    extension.emplace(executable, options);
  } catch (const quelm::tools::ProcessError& error) {
    throw Failure{error.what()};
  }
  std::vector<std::string> notes;
  // What the extension logged comes first, then what quelm-finder says of it, however the
  // action ends.
  const auto relay = [&extension, &notes] {
    std::string said = extension->standardError();
    for (const std::string& note : notes) said += "quelm-finder: " + note + "\n";
    quelm::platform::posix::writeAll(STDERR_FILENO, said);
  };
  try {
    const int status = act(command, *extension, urls, selection, notes);
    relay();
    return status;
  } catch (...) {
    relay();
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A write to an extension that has gone must fail, not end the tool.
  signal(SIGPIPE, SIG_IGN);
  const quelm::tools::Tool tool{"quelm-finder", QUELM_VERSION, kUsage, kOptions,
                                [](int fd, std::string_view bytes) {
                                  if (fd == STDOUT_FILENO) {
                                    print(bytes);
                                  } else {
                                    quelm::platform::posix::writeAll(fd, bytes);
                                  }
                                }};
  return quelm::tools::runTool(tool, argc, argv, [](const quelm::tools::Arguments& arguments) {
    const Command command = readCommand(arguments);
    if (const auto warning = quelm::tools::ignoredDataHomeWarning()) {
      quelm::platform::posix::writeAll(STDERR_FILENO, "quelm-finder: " + *warning + "\n");
    }
    return run(command);
  });
}
