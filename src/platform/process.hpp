// Child processes: found on PATH by the program itself, started by full path
// with an argument vector (never a shell), waited for, output captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk::platform {

enum class StreamMode {
  Null,      // /dev/null
  Inherit,   // the program's own stream
  Capture,   // collected into the result
  ToStderr,  // the program's standard error (for standard output only)
};

struct SpawnOptions {
  std::filesystem::path program;   // full path
  std::vector<std::string> args;   // argv, argv[0] included
  std::filesystem::path cwd;       // empty: the program's own
  std::vector<std::pair<std::string, std::string>> env_overrides;  // on top of the process environment
  StreamMode stdin_mode = StreamMode::Null;
  StreamMode stdout_mode = StreamMode::Capture;
  StreamMode stderr_mode = StreamMode::Capture;
  // When set, the child runs in a process group of its own, and the group is
  // killed when the child has not ended within this time.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct SpawnResult {
  int exit_code = -1;        // when the child exited
  int signal = 0;            // when it was killed by a signal
  std::string stdout_bytes;  // when captured
  std::string stderr_bytes;
  bool timed_out = false;    // killed at the time limit
};

struct SpawnFailure {
  int error_number = 0;  // errno of the failed start (ENOENT, EACCES, ENOEXEC, ...)
  std::string message;   // the system's text for it
};

// Starts the program and waits for it. A failure means it could not be started.
std::optional<SpawnFailure> spawn_and_wait(const SpawnOptions& options, SpawnResult& result);

// Searches the absolute folders of a PATH value for a regular file of this
// name, executable ones first (see the definition); a name with a slash is
// taken as it is.
std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& path_value);

// The process environment's PATH (empty when unset).
std::string process_path();

}  // namespace zelk::platform
