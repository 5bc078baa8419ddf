// The program's own image, and starting it again as a detached background process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk::platform {

// The path of the running executable as text; none when it cannot be read.
std::optional<std::string> self_exe_path();

// The modification time of the running image in whole Unix seconds, rounded
// down; 0 when it cannot be read or lies before 1970.
std::uint64_t self_exe_mtime();

// The system's temporary folder: TMPDIR when absolute, else /tmp.
std::string temp_dir();

// Starts the running executable again with `args` (argv[0] included) as a
// process of its own session that nobody waits for: double fork, setsid,
// working folder `cwd`, standard streams on /dev/null, every other descriptor
// closed, this process's environment with `env_overrides` on top. Returns the
// system's error text when the process could not be started (exec errors
// included).
std::optional<std::string> spawn_detached(const std::vector<std::string>& args, const std::string& cwd,
                                          const std::vector<std::pair<std::string, std::string>>& env_overrides);

// The process id of the calling process.
std::uint32_t current_pid();

}  // namespace zelk::platform
