// The parsed command line: global options and the command record.
#pragma once

#include "cli/commands.hpp"
#include "cli/parser.hpp"
#include "outcome.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelk::cli {

struct Cli {
  std::optional<std::string> org;
  std::optional<std::string> project;
  std::optional<std::string> repo;
  bool json = false;
  std::optional<std::string> jq;
  bool no_color = false;
  bool no_input = false;
  TopCommand command;

  bool operator==(const Cli&) const = default;
};

// A parse that did not give a command: the parser's text (help, version or an
// error) and whether it answers a request for help or for the version.
struct ParseFailure {
  std::string text;
  bool help_or_version = false;
};

// Reads the global options out of a parse result of `cli_command()`, then the
// command. Values read are taken out of `matches`.
Outcome<Cli, ParseError> cli_from_matches(Matches& matches);

// Parses the words of a command line, the first being the program name "zelk".
Outcome<Cli, ParseFailure> parse_cli(const std::vector<std::string>& words);

}  // namespace zelk::cli
