#include "commands/link.hpp"

#include "commands/misc.hpp"

namespace zelk {

Result<CommandOutput> link_command(const cli::Link&, const AppContext&) {
  return not_built_yet({"link"});
}

Result<CommandOutput> unlink_command(const cli::Unlink&, const AppContext&) {
  return not_built_yet({"unlink"});
}

Result<CommandOutput> list_command(const cli::List&, const AppContext&) {
  return not_built_yet({"list"});
}

}  // namespace zelk
