// The pages and reports of a command: its help, its usage line and a parse
// error's report with the suggestions in it; below, the command levels they
// are made from, which the parse walks too.
#pragma once

#include "cli/builder.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::cli {

enum class ParseErrorKind {
  display_help,
  display_version,
  help_instead_of_error,  // a command that needs a subcommand was given no argument
  unknown_argument,
  invalid_subcommand,
  invalid_value,
  missing_value,
  missing_required_argument,
  missing_subcommand,
  argument_used_twice,
  argument_conflict,
  too_many_values,
};

// A parse that gave no result: its kind, its message (empty for help and
// version) and the complete text to show (help, version or the error report).
struct ParseError {
  ParseErrorKind kind;
  std::string message;
  std::string text;

  bool is_help_or_version() const {
    return kind == ParseErrorKind::display_help || kind == ParseErrorKind::display_version;
  }
};

// The complete report of an error at the root: "error: ...", tip, usage, closing hint.
ParseError make_root_error(const Command& root, ParseErrorKind kind, std::string message);

// Jaro similarity of two texts, 0 to 1.
double jaro(std::string_view a, std::string_view b);

// One command on the parsed path, with everything it accepts: its own
// arguments, the global options of the commands above it, and the help
// (and, for a command with a version, version) flags.
struct Level {
  const Command* cmd = nullptr;
  std::string path;
  std::vector<const Arg*> args;
  std::vector<const Arg*> globals;  // handed down to subcommands
  std::vector<const Arg*> positionals;
  std::string version_line;
};

// The level of `cmd`, below `parent` (none for the root).
Level make_level(const Command& cmd, const Level* parent, const Command& root);

// The usage line without "Usage: ".
std::string usage_of(const Level& level);
// The help page.
std::string help_of(const Level& level);
// A parse error's report. Words from the command line go into `message`
// through safe_line: on one line, nothing in them able to drive the terminal.
ParseError error_at(const Level& level, ParseErrorKind kind, std::string message, std::optional<std::string> tip = {});

// The candidate most like the word, if any is close enough.
std::optional<std::string> most_similar(std::string_view word, const std::vector<std::string>& candidates);

// The items with `sep` between them.
std::string joined(const std::vector<std::string>& items, std::string_view sep);

}  // namespace zelk::cli
