// Where the daemon lives (home folder, socket, log) and the build stamp that
// client and daemon must share.
#pragma once

#include "app.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk {

struct DaemonPaths {
  std::string home;       // the program's home folder (absolute)
  std::string pipe_name;  // the daemon's socket path
  std::string log_path;   // daemon.log in the home folder

  bool operator==(const DaemonPaths&) const = default;
};

// Worked out from the environment map alone (and the current folder, against
// which a relative ZELK_HOME is read). Touches no file.
DaemonPaths daemon_paths(const EnvMap& env);
// The same with the current folder and the account's uid, name and home given.
DaemonPaths daemon_paths(const EnvMap& env, const std::string& cwd, std::uint32_t uid, const std::string& account,
                         const std::string& account_home);

// The folder the socket lives in: $XDG_RUNTIME_DIR/zelk when absolute, else /tmp/zelk-UID.
std::string socket_dir(const DaemonPaths& paths);

// 64-bit FNV-1a of the text, low 48 bits, as 12 lowercase hexadecimal digits.
std::string home_hash(std::string_view text);
// Bytes outside [A-Za-z0-9._-] become "_".
std::string sanitize_user(std::string_view name);

// "0.3.0+" and the running image's modification time in Unix seconds; read anew each call.
std::string build_stamp();
std::string build_stamp_of(std::uint64_t seconds);

}  // namespace zelk
