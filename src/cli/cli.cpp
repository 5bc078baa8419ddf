#include "cli/cli.hpp"

namespace zelk::cli {

// Provisional until the parser engine lands.
std::expected<Cli, ParseFailure> parse_cli(const std::vector<std::string>& words) {
  if (words.size() == 2 && (words[1] == "--version" || words[1] == "-V")) return std::unexpected(ParseFailure{"zelk 0.3.0\n", true});
  if (words.size() < 2) return std::unexpected(ParseFailure{"Usage: zelk [OPTIONS] <COMMAND>\n", false});
  Cli cli;
  cli.command.path.assign(words.begin() + 1, words.end());
  return cli;
}

}  // namespace zelk::cli
