/*
 * Turns a parse of the command tree into a Cli record. The global options are taken out of the
 * matches first, then the command record, with ZELK_TRY returning the first error it meets.
 * parse_cli runs the parse and the read in turn and folds either failure into a ParseFailure.
 */
#include "cli/cli.hpp"

#include "cli/tree.hpp"
#include "try.hpp"

namespace zelk::cli {

namespace {

// A flag missing from the matches is reported as a missing required argument, rendered at the root
// of a freshly built tree.
Outcome<bool, ParseError> required_flag(Matches& matches, std::string_view id) {
  if (auto value = matches.take_flag(id)) return *value;
  return std::unexpected(make_root_error(cli_command(), ParseErrorKind::missing_required_argument,
                                         "the following required argument was not provided: " + std::string(id)));
}

}  // namespace

Outcome<Cli, ParseError> cli_from_matches(Matches& matches) {
  Cli cli;
  cli.org = matches.take_one("org");
  cli.project = matches.take_one("project");
  cli.repo = matches.take_one("repo");
  cli.json = ZELK_TRY(required_flag(matches, "json"));
  cli.jq = matches.take_one("jq");
  cli.no_color = ZELK_TRY(required_flag(matches, "no_color"));
  cli.no_input = ZELK_TRY(required_flag(matches, "no_input"));
  cli.command = ZELK_TRY(commands_from_matches(matches));
  return cli;
}

Outcome<Cli, ParseFailure> parse_cli(const std::vector<std::string>& words) {
  auto matches = parse(cli_command(), words);
  if (!matches) return std::unexpected(ParseFailure{std::move(matches.error().text), matches.error().is_help_or_version()});
  auto cli = cli_from_matches(*matches);
  if (!cli) return std::unexpected(ParseFailure{std::move(cli.error().text), false});
  return std::move(*cli);
}

}  // namespace zelk::cli
