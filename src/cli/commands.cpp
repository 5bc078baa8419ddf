#include "cli/commands.hpp"

namespace zelk::cli {

std::expected<TopCommand, ParseError> commands_from_matches(Matches& matches) {
  TopCommand command;
  Matches current = std::move(matches);
  while (auto sub = current.take_subcommand()) {
    command.path.push_back(std::move(sub->first));
    current = std::move(sub->second);
  }
  return command;
}

}  // namespace zelk::cli
