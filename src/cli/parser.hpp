// The command-line parser: a declarative tree of commands and arguments
// (cli/builder.hpp) that parses words into a parse result (cli/matches.hpp),
// renders help, usage and errors (cli/help.hpp), and can be walked by
// completion and the agent servers.
#pragma once

#include "cli/builder.hpp"
#include "cli/help.hpp"
#include "cli/matches.hpp"
#include "outcome.hpp"

#include <string>
#include <vector>

namespace zelk::cli {

// Parses words (words[0] is the program name, which is not used) against the tree.
Outcome<Matches, ParseError> parse(const Command& root, const std::vector<std::string>& words);

}  // namespace zelk::cli
