// The program's own image, and starting it again as a detached background process.
#pragma once

#include "platform/failure.hpp"
#include "platform/fd.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk::platform {

// The path of the running executable as text.
SystemResult<std::string> self_exe_path();

// The modification time of the running image in whole Unix seconds, rounded
// down; 0 when it cannot be read or lies before 1970.
std::uint64_t self_exe_mtime();

// The system's temporary folder: TMPDIR when absolute, else /tmp.
std::string temp_dir();

// Starts the running executable again with `args` (argv[0] included) as a
// process of its own session that nobody waits for: double fork, setsid,
// working folder `cwd`, standard streams on /dev/null, every other descriptor
// closed, this process's environment with `env_overrides` on top. Fails
// when the process could not be started (exec errors included).
//
// With `report` given, the new process also keeps the writing end of a pipe as
// descriptor 3 (named by ZELK_START_REPORT_FD=3 in its environment), and
// `report` receives the reading end; exec errors then come through the pipe
// too (see read_start_report).
SystemResult<> spawn_detached(const std::vector<std::string>& args, const std::string& cwd,
                             const std::vector<std::pair<std::string, std::string>>& env_overrides,
                             Fd* report = nullptr);

// What a process started with a report said while starting.
struct StartReport {
  enum class Kind {
    closed,       // it closed the report (or ended) without a word
    exec_failed,  // it could not be started; `text` is the system's error text
    said,         // `text` is what it wrote, up to its end of the report
    timed_out,    // the limit passed with the report still open
  };
  Kind kind = Kind::closed;
  std::string text;
};

// Reads the report until it is closed, or for at most `limit`.
StartReport read_start_report(const Fd& report, std::chrono::milliseconds limit);

// In a process started with a report: its writing end, made close-on-exec,
// with the variable taken out of the environment (so nothing started from
// here sees it). Invalid when the process has none. Call before any thread
// starts.
Fd take_start_report();

// Whether the process is a zelk daemon: "daemon" and "run" follow each other
// among its arguments.
bool is_daemon_process(std::uint32_t pid);

// Ends the process at once (SIGKILL); fails when it could not be signalled.
SystemResult<> kill_process(std::uint32_t pid);

// The process id of the calling process.
std::uint32_t current_pid();

}  // namespace zelk::platform
