// The request driver: one command line in, the texts to print and the exit code out.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelk {

// What the request driver hands to the process entry.
struct RunOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
};

// What run reaches outside itself; tests replace any of them.
struct RunDeps {
  std::function<Result<CommandOutput>(const cli::TopCommand&, const AppContext&)> dispatch;
  std::function<SharedBackend(const EnvMap&, bool may_sign_in)> make_backend;
  std::function<bool()> stdin_is_terminal;
  std::function<bool()> stdout_is_terminal = [] { return false; };
  std::function<bool(int fd)> color_supported;  // the terminal's decision for stream 1 or 2
  UrlOpener open_url;
  std::function<std::string()> current_dir;  // empty when it cannot be read
  GitRunner git;
  std::function<Picker(bool prompting)> picker;
  StdinReader read_stdin;
};

RunDeps default_run_deps();

// args: the command line without the program path. Never writes anything itself.
RunOutput run(const std::vector<std::string>& args, const EnvMap& env, const RunDeps& deps);
RunOutput run(const std::vector<std::string>& args, const EnvMap& env);

// Runs one top-level command: `rpc` and `mcp` serve standard input here, every
// other command goes to run_command.
Result<CommandOutput> dispatch_command(const cli::TopCommand& command, const AppContext& ctx);

}  // namespace zelk
