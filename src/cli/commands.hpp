// The parsed command records: one per command of the tree.
#pragma once

#include <string>
#include <vector>

namespace zelk::cli {

// Provisional: the path of command names that was given.
struct TopCommand {
  std::vector<std::string> path;
};

}  // namespace zelk::cli
