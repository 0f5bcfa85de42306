// The Finder's side of the extension host protocol: an extension executable run as a child
// process, spoken to one JSON line at a time over its standard input and output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_descriptor.hpp"

namespace quelm::tools {

// A failure to start or to talk to the child; the message says what went wrong.
class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a child process ended.
struct ExitStatus {
  bool exited = false;  // true: ended by exit with `code`; false: killed by `signal`
  int code = 0;
  int signal = 0;

  bool success() const { return exited && code == 0; }
  // "exit status 1" or "killed by signal 9 (Killed)".
  std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
    return out << status.describe();
  }
};

// A child process with pipes on its standard input and output. Standard error is inherited,
// or captured when asked. Reading and writing never deadlock against the child: while the
// parent waits to write, whatever the child writes is collected.
//
// Writing to a child that has gone fails with a ProcessError instead of raising SIGPIPE, so
// the object is safe in a process that keeps SIGPIPE's default action. The object is not
// thread-safe.
class ExtensionProcess {
 public:
  struct Options {
    // Arguments after argv[0]; the extension host starts the extension with none.
    std::vector<std::string> arguments;
    // Variables set in the child on top of the parent's environment; a value that is
    // absent removes the variable.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // The child's current directory; empty keeps the parent's.
    std::filesystem::path workingDirectory;
    // Collect standard error (see standardError()) instead of passing the parent's on.
    bool captureStandardError = false;
    // How long to wait for the child, with nothing arriving from it, before giving up with a
    // ProcessError; absent waits for ever.
    std::optional<std::chrono::milliseconds> silenceTimeout;
  };

  // Starts `executable` with argv[0] set to its path. Throws ProcessError when it cannot be
  // started (missing, not executable, out of resources).
  explicit ExtensionProcess(const std::filesystem::path& executable);
  ExtensionProcess(const std::filesystem::path& executable, const Options& options);
  // Kills the child when it still runs, and reaps it.
  ~ExtensionProcess();
  ExtensionProcess(const ExtensionProcess&) = delete;
  ExtensionProcess& operator=(const ExtensionProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes `bytes` as they are to the child's standard input: part of a line, or several.
  // Throws ProcessError when the input is closed or the child no longer reads it.
  void send(std::string_view bytes);

  // Writes `line` and a "\n" to the child's standard input; throws as send() does.
  void sendLine(std::string_view line);

  // Writes `bytes` again and again for as long as the child's input pipe takes them whole
  // without waiting, and answers how many times it did: afterwards the pipe is full (for
  // `bytes` no longer than PIPE_BUF, which a pipe takes whole or not at all).
  std::size_t fillInput(std::string_view bytes);

  // The next line of the child's standard output, without its "\n"; absent at the end of
  // the output. Bytes after the last "\n" at the end of the output are not a line; they stay
  // in remainingOutput().
  std::optional<std::string> readLine();

  // sendLine, then readLine.
  std::optional<std::string> request(std::string_view line);

  // Sends the JSON-RPC 2.0 request {"jsonrpc":"2.0","id":id,"method":method,"params":params}
  // and answers the response line. `paramsJSON` is inserted as it is; empty leaves "params"
  // out.
  std::optional<std::string> call(std::string_view method, std::string_view paramsJSON,
                                  std::int64_t id);

  // Closes the child's standard input, so that it sees the end of its input. Idempotent.
  void closeInput();

  // Closes the reading end of the child's standard output, as a reader that stops reading
  // does: the child's writes fail from then on. Output collected before stays in
  // remainingOutput(). Idempotent.
  void closeOutput();

  // Closes the input, collects the rest of the child's output until it closes it, and reaps
  // the child. Answers its exit status; later calls answer the same status.
  ExitStatus wait();

  // Standard output that was collected but not handed out as a line.
  const std::string& remainingOutput() const { return output_; }
  // Standard error collected so far (complete after wait()); empty unless captured.
  const std::string& standardError() const { return error_; }

 private:
  // Waits until one of the child's output pipes has bytes or ends, and collects what it
  // finds. With `waitForWritable`, also returns once the child's input can take bytes.
  // Answers whether the input is writable. Throws ProcessError when the silence timeout
  // passes first.
  bool pump(bool waitForWritable);
  // Reads what `fd` holds now into `into`; closes `fd` at its end.
  static void drain(platform::FileDescriptor& fd, std::string& into);

  pid_t pid_ = -1;
  platform::FileDescriptor inputFd_;   // write end of the child's standard input
  platform::FileDescriptor outputFd_;  // read end of the child's standard output
  platform::FileDescriptor errorFd_;   // read end of the child's standard error, when captured
  std::optional<std::chrono::milliseconds> silenceTimeout_;
  std::string output_;
  std::size_t scanned_ = 0;  // bytes of output_ known to hold no "\n"
  std::string error_;
  std::optional<ExitStatus> status_;
};

// A JSON-RPC 2.0 error object.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
};

// A JSON-RPC 2.0 response: exactly one of `result` and `error` is set.
struct RpcResponse {
  std::string id;                     // the "id" member as compact JSON text ("1", "null")
  std::optional<std::string> result;  // the "result" member as compact JSON text
  std::optional<RpcError> error;
};

// Parses one response line. Throws ProcessError naming the fault when the line is not a
// JSON-RPC 2.0 response object ("jsonrpc" "2.0", an "id", and either a "result" or an
// "error" with an integer "code" and a text "message", not both).
RpcResponse parseResponse(std::string_view line);

// `text` as a JSON string literal, quotes included, escaped as the JSON writer escapes
// (platform::appendJSONString, the solidus left as it is). Bytes that are not UTF-8 are
// copied as they stand.
std::string jsonString(std::string_view text);

}  // namespace quelm::tools
