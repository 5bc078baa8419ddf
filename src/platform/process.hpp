// Child processes: found on PATH by the program itself, started by full path
// with an argument vector (never a shell), waited for, output captured. Every
// child of the program is started here, through one set-up and one builder of
// its environment.
#pragma once

#include "platform/failure.hpp"
#include "platform/fd.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::platform {

enum class StreamMode {
  Null,      // /dev/null
  Inherit,   // the program's own stream
  Capture,   // collected into the result
  ToStderr,  // the program's standard error (for standard output only)
  Socket,    // one end of a socket pair whose other end the parent keeps (start_child only)
};

// A descriptor of this process that the child keeps, as number `as`.
struct PassedFd {
  int fd = -1;
  int as = -1;
};

struct SpawnOptions {
  std::filesystem::path program;   // full path; empty: this program again (its running image)
  std::vector<std::string> args;   // argv, argv[0] included
  std::filesystem::path cwd;       // empty: the program's own
  std::vector<std::pair<std::string, std::string>> env_overrides;  // on top of the process environment
  StreamMode stdin_mode = StreamMode::Null;
  StreamMode stdout_mode = StreamMode::Capture;
  StreamMode stderr_mode = StreamMode::Capture;
  // When set, the child runs in a process group of its own, and the group is
  // killed when the child has not ended within this time. Once the child has
  // ended, captured streams that what it started still holds are not waited for.
  std::optional<std::chrono::milliseconds> time_limit;
  // Descriptors the child keeps besides its standard streams; every other one
  // is closed in the child.
  std::vector<PassedFd> pass_fds;
  // The child is killed (SIGKILL) when the thread that started it ends, the
  // end of the whole process included, so that nothing it runs outlives it.
  bool end_with_parent = false;
  // For this program again only: when the process runs no other thread, the
  // child is a copy of it that runs this function and ends with its result,
  // without loading the program anew.
  std::function<int()> copy_entry;
};

struct SpawnResult {
  int exit_code = -1;        // when the child exited
  int signal = 0;            // when it was killed by a signal
  std::string stdout_bytes;  // when captured
  std::string stderr_bytes;
  bool timed_out = false;    // killed at the time limit
};

// Why a program could not be started (ENOENT, EACCES, ENOEXEC, ...).
using SpawnFailure = SystemError;

// Starts the program and waits for it. A failure means it could not be started.
SystemResult<SpawnResult> spawn_and_wait(const SpawnOptions& options);

// Marks an open descriptor to be kept, under its own number, by every child
// that this thread starts from now on with spawn_and_wait or start_child (a
// lock then lasts as long as those children, also when this process ends
// first); the mark holds until stop_inheriting_in_children on the same thread.
void inherit_in_children(int fd);
void stop_inheriting_in_children(int fd);

// The largest number of bytes that one argument of a child's command line may
// hold here.
std::size_t max_argument_bytes();

// A started child that runs beside this process until it is waited for.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Waits for a child that was not waited for.
  ~Child();

  bool running() const { return pid_ > 0; }
  // The parent's end of the socket of the streams in StreamMode::Socket.
  Fd& socket() { return socket_; }
  // Closes the socket, then waits for the child to end: its exit code, or
  // the signal that ended it.
  SpawnResult wait();

 private:
  friend SystemResult<Child> start_child(const SpawnOptions& options);
  int pid_ = -1;
  Fd socket_;
};

// Starts the program and leaves it running. Standard streams in Capture mode
// are not offered here (they read as /dev/null).
SystemResult<Child> start_child(const SpawnOptions& options);

// Starts the program as a process of its own session that nobody waits for
// (double fork, setsid), with its standard streams on /dev/null and its
// working folder `cwd` (the root folder when that cannot be entered).
// Returns once it runs the program or failed to (exec errors included).
//
// With `report` given, the process also keeps the writing end of a pipe as
// descriptor `report_as`, and `report` receives the reading end; the
// function then returns at once, and a failed exec arrives through the pipe
// as a zero byte and the errno (see exec_failure_in).
SystemResult<> start_detached(const SpawnOptions& options, Fd* report = nullptr, int report_as = 3);

// The error of a failed start, when `bytes` is what a report pipe carried for it.
std::optional<SystemError> exec_failure_in(std::string_view bytes);

// Searches the absolute folders of a PATH value for a regular file of this
// name, executable ones first (see the definition); a name with a slash is
// taken as it is.
std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& path_value);

// The process environment's PATH (empty when unset).
std::string process_path();

}  // namespace zelk::platform
