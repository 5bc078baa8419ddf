// The context every command runs against, and the hooks through which a
// command runs git, asks the user to choose, reads standard input and opens a page.
// It sits just above the request backend and includes nothing higher: the
// Azure DevOps layer's git and repository helpers and the daemon build on it.
#pragma once

#include "backend.hpp"
#include "command_output.hpp"
#include "error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk {

// The environment, read once at start; every lookup of the program's own
// variables goes through it.
using EnvMap = std::map<std::string, std::string>;

std::optional<std::string> env_get(const EnvMap& env, const std::string& name);
// A yes/no switch: on when present with any value but exactly "0" (empty included).
bool env_switch_on(const EnvMap& env, const std::string& name);

// The result of one git run: its whole output (invalid UTF-8 replaced),
// whether it exited with code 0, and how it ended: its exit code (-1 when
// that is not known), or the signal that ended it (0 when none did).
struct GitOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
  int exit_code = -1;
  int signal = 0;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

using GitRunner = std::function<Result<GitOutput>(const std::vector<std::string>& args,
                                                  const std::filesystem::path& cwd, const EnvPairs& extra_env)>;
using Picker = std::function<Result<std::string>(const std::string& question, const std::vector<std::string>& items,
                                                 const std::string& hint)>;
using StdinReader = std::function<Result<std::string>(const std::string& label)>;
using UrlOpener = std::function<Status(const std::string& url)>;

struct AppContext {
  std::filesystem::path cwd;
  GitRunner git;
  std::optional<std::string> org;
  std::optional<std::string> project;
  std::optional<std::string> repo;
  EnvMap env;
  SharedBackend backend;
  Picker pick;
  StdinReader read_stdin;
  UrlOpener open_url;
  bool color = false;
  // Only the result's JSON is printed (--json, --jq, the agent servers): a
  // command whose text would be large may leave it out.
  bool json_only = false;
};

// The largest body read from a file ("@file") or from standard input ("-"): 100 MiB.
inline constexpr std::uint64_t kMaxBodyFileBytes = 100ULL * 1024 * 1024;

// The picker of the command line: fails without prompting, else asks on the terminal.
Picker pick_one(bool prompting);
// Reads a text given as "-" from standard input, at most kMaxBodyFileBytes
// of it: more is refused ("user") without being read.
Result<std::string> read_stdin_text(const std::string& label);
// The agent servers' reader: always fails, asking for the value as a parameter.
Result<std::string> read_stdin_refused(const std::string& label);
// Opens an http(s) URL in the default browser.
Status open_in_browser(const std::string& url);

}  // namespace zelk
