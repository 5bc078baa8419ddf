/*
 * Answers every top-level command with an unexpected-kind failure that names the command's path,
 * its words joined by spaces.
 */
#include "commands/misc.hpp"

namespace zelk {

namespace {
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}
}  // namespace

Result<CommandOutput> run_command(const cli::TopCommand& command, const AppContext&) {
  return fail(ErrorKind::unexpected, "The command \"" + joined(cli::command_path(command)) + "\" is not built yet.");
}

}  // namespace zelk
