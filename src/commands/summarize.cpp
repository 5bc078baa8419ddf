#include "commands/summarize.hpp"

#include "commands/misc.hpp"

namespace zelk {

Result<CommandOutput> summarize_command(const cli::Summarize&, const AppContext&) {
  return not_built_yet({"summarize"});
}

}  // namespace zelk
