// The parsed command records: one per command of the tree.
#pragma once

#include "cli/parser.hpp"

#include <expected>
#include <string>
#include <vector>

namespace zelk::cli {

// Provisional: the path of command names that was given.
struct TopCommand {
  std::vector<std::string> path;
  bool operator==(const TopCommand&) const = default;
};

// Reads the command out of a parse result whose global options were taken out.
std::expected<TopCommand, ParseError> commands_from_matches(Matches& matches);

}  // namespace zelk::cli
