#include "support/extension_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <simdjson.h>

#include "platform/json_writer.hpp"
#include "platform/posix.hpp"

extern char** environ;

namespace quelm::tools {

namespace {

std::string errnoText(std::string_view what, int error) {
  return std::string(what) + ": " + strerror(error);
}

// Both ends of a pipe, closed on scope exit unless moved out.
struct Pipe {
  platform::FileDescriptor read;
  platform::FileDescriptor write;

  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(errnoText("pipe", errno));
    read = platform::FileDescriptor(fds[0]);
    write = platform::FileDescriptor(fds[1]);
  }
};

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw ProcessError(errnoText("fcntl", errno));
  }
}

std::vector<std::string> childEnvironment(const ExtensionProcess::Options& options) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool overridden = false;
    for (const auto& [key, value] : options.environment) {
      if (key == name) overridden = true;
    }
    if (!overridden) result.emplace_back(text);
  }
  for (const auto& [key, value] : options.environment) {
    if (value) result.push_back(key + "=" + *value);
  }
  return result;
}

// Frees the spawn attributes and file actions on scope exit.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions) != 0) throw ProcessError("posix_spawn setup");
    if (posix_spawnattr_init(&attributes) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      throw ProcessError("posix_spawn setup");
    }
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check(int error, std::string_view what) {
  if (error != 0) throw ProcessError(errnoText(what, error));
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exit status " + std::to_string(code);
  std::string text = "killed by signal " + std::to_string(signal);
  if (const char* name = strsignal(signal)) text += std::string(" (") + name + ")";
  return text;
}

ExtensionProcess::ExtensionProcess(const std::filesystem::path& executable)
    : ExtensionProcess(executable, Options{}) {}

ExtensionProcess::ExtensionProcess(const std::filesystem::path& executable, const Options& options)
    : silenceTimeout_(options.silenceTimeout) {
  Pipe input;
  Pipe output;
  std::optional<Pipe> error;
  if (options.captureStandardError) error.emplace();

  SpawnSetup setup;
  // dup2 clears close-on-exec on the child's copies; every other descriptor of ours is
  // close-on-exec and does not reach the child.
  check(posix_spawn_file_actions_adddup2(&setup.actions, input.read.get(), STDIN_FILENO), "spawn");
  check(posix_spawn_file_actions_adddup2(&setup.actions, output.write.get(), STDOUT_FILENO),
        "spawn");
  if (error) {
    check(posix_spawn_file_actions_adddup2(&setup.actions, error->write.get(), STDERR_FILENO),
          "spawn");
  }
  if (!options.workingDirectory.empty()) {
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory.c_str()),
          "spawn");
  }
  // The child starts with every signal at its default action and none blocked, whatever
  // this process ignores (SIGPIPE in the tools) or blocks.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  check(posix_spawnattr_setsigdefault(&setup.attributes, &all), "spawn");
  check(posix_spawnattr_setsigmask(&setup.attributes, &none), "spawn");
  check(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        "spawn");

  std::string program = executable.string();
  std::vector<std::string> arguments;
  arguments.push_back(program);
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = childEnvironment(options);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int spawnError = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                               argv.data(), envp.data());
  if (spawnError != 0) throw ProcessError(errnoText("cannot start " + program, spawnError));
  pid_ = pid;

  // The child runs. A constructor that throws runs no destructor, so a failure from here
  // on kills and reaps the child itself.
  inputFd_ = std::move(input.write);
  outputFd_ = std::move(output.read);
  if (error) errorFd_ = std::move(error->read);
  try {
    setNonBlocking(inputFd_.get());
    setNonBlocking(outputFd_.get());
    if (errorFd_.valid()) setNonBlocking(errorFd_.get());
  } catch (...) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw;
  }
}

ExtensionProcess::~ExtensionProcess() {
  inputFd_.close();
  outputFd_.close();
  errorFd_.close();
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void ExtensionProcess::drain(platform::FileDescriptor& fd, std::string& into) {
  char buffer[65536];
  while (fd.valid()) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      fd.close();
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      fd.close();  // a read error ends this stream as its end would
    }
  }
}

bool ExtensionProcess::pump(bool waitForWritable) {
  pollfd fds[3];
  nfds_t count = 0;
  int outputSlot = -1, errorSlot = -1, inputSlot = -1;
  if (outputFd_.valid()) {
    outputSlot = static_cast<int>(count);
    fds[count++] = pollfd{outputFd_.get(), POLLIN, 0};
  }
  if (errorFd_.valid()) {
    errorSlot = static_cast<int>(count);
    fds[count++] = pollfd{errorFd_.get(), POLLIN, 0};
  }
  if (waitForWritable && inputFd_.valid()) {
    inputSlot = static_cast<int>(count);
    fds[count++] = pollfd{inputFd_.get(), POLLOUT, 0};
  }
  if (count == 0) return false;
  const int timeout = silenceTimeout_ ? static_cast<int>(silenceTimeout_->count()) : -1;
  int ready;
  while ((ready = poll(fds, count, timeout)) < 0) {
    if (errno != EINTR) throw ProcessError(errnoText("poll", errno));
  }
  if (ready == 0) {
    throw ProcessError("nothing came from it for " + std::to_string(silenceTimeout_->count()) +
                       " ms");
  }
  if (outputSlot >= 0 && fds[outputSlot].revents != 0) drain(outputFd_, output_);
  if (errorSlot >= 0 && fds[errorSlot].revents != 0) drain(errorFd_, error_);
  // POLLERR on the input means that nobody reads it any more; the next write says so.
  return inputSlot >= 0 && fds[inputSlot].revents != 0;
}

void ExtensionProcess::send(std::string_view bytes) {
  if (!inputFd_.valid()) throw ProcessError("the extension's input is closed");
  // A reader that is gone makes the write fail with EPIPE instead of ending this process.
  const platform::posix::ScopedSignalBlock brokenPipeBlocked(SIGPIPE);
  while (!bytes.empty()) {
    ssize_t put = ::write(inputFd_.get(), bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The pipe is full: collect what the child writes meanwhile, so that a child blocked
      // on its own output can go on reading.
      pump(true);
    } else {
      int error = put < 0 ? errno : EIO;
      throw ProcessError(errnoText("cannot write to the extension", error));
    }
  }
}

void ExtensionProcess::sendLine(std::string_view line) {
  // One write for the line and its end, as a line below PIPE_BUF then arrives whole.
  std::string data(line);
  data.push_back('\n');
  send(data);
}

std::size_t ExtensionProcess::fillInput(std::string_view bytes) {
  if (!inputFd_.valid()) throw ProcessError("the extension's input is closed");
  // A reader that is gone makes the write fail with EPIPE instead of ending this process.
  const platform::posix::ScopedSignalBlock brokenPipeBlocked(SIGPIPE);
  std::size_t times = 0;
  for (;;) {
    ssize_t put = ::write(inputFd_.get(), bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put != static_cast<ssize_t>(bytes.size())) return times;
    ++times;
  }
}

std::optional<std::string> ExtensionProcess::readLine() {
  for (;;) {
    std::size_t end = output_.find('\n', scanned_);
    if (end != std::string::npos) {
      std::string line = output_.substr(0, end);
      output_.erase(0, end + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = output_.size();
    if (!outputFd_.valid()) return std::nullopt;
    pump(false);
  }
}

std::optional<std::string> ExtensionProcess::request(std::string_view line) {
  sendLine(line);
  return readLine();
}

std::optional<std::string> ExtensionProcess::call(std::string_view method,
                                                  std::string_view paramsJSON, std::int64_t id) {
  std::string line =
      R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":)" + jsonString(method);
  if (!paramsJSON.empty()) {
    line += R"(,"params":)";
    line += paramsJSON;
  }
  line += "}";
  return request(line);
}

void ExtensionProcess::closeInput() { inputFd_.close(); }

void ExtensionProcess::closeOutput() { outputFd_.close(); }

ExitStatus ExtensionProcess::wait() {
  if (status_) return *status_;
  closeInput();
  while (outputFd_.valid() || errorFd_.valid()) pump(false);
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) throw ProcessError(errnoText("waitpid", errno));
  }
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  status_ = status;
  return status;
}

RpcResponse parseResponse(std::string_view line) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(line);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
    throw ProcessError("the response is not JSON");
  }
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    throw ProcessError("the response is not a JSON object");
  }
  std::string_view version;
  if (object["jsonrpc"].get_string().get(version) != simdjson::SUCCESS || version != "2.0") {
    throw ProcessError(R"(the response lacks "jsonrpc": "2.0")");
  }
  RpcResponse response;
  simdjson::dom::element id;
  if (object["id"].get(id) != simdjson::SUCCESS) {
    throw ProcessError(R"(the response has no "id")");
  }
  response.id = simdjson::minify(id);
  simdjson::dom::element result;
  simdjson::dom::element error;
  bool hasResult = object["result"].get(result) == simdjson::SUCCESS;
  bool hasError = object["error"].get(error) == simdjson::SUCCESS;
  if (hasResult == hasError) {
    throw ProcessError(R"(the response must hold exactly one of "result" and "error")");
  }
  if (hasResult) {
    response.result = simdjson::minify(result);
    return response;
  }
  RpcError rpcError;
  std::string_view message;
  if (error["code"].get_int64().get(rpcError.code) != simdjson::SUCCESS) {
    throw ProcessError(R"(the response's error has no integer "code")");
  }
  if (error["message"].get_string().get(message) != simdjson::SUCCESS) {
    throw ProcessError(R"(the response's error has no text "message")");
  }
  rpcError.message = std::string(message);
  response.error = std::move(rpcError);
  return response;
}

std::string jsonString(std::string_view text) {
  std::string out;
  platform::appendJSONString(out, text, /*escapeSolidus=*/false);
  return out;
}

}  // namespace quelm::tools
