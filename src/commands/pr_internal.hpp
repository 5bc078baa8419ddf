// Helpers shared by the files of the pull request commands only.
#pragma once

#include "ado/repo.hpp"
#include "commands/common.hpp"
#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// The command bodies that live in files of their own.
Result<CommandOutput> pr_list(const cli::pr::List& args, const AppContext& ctx);
Result<CommandOutput> pr_comment(const cli::pr::Comment& args, const AppContext& ctx);
Result<CommandOutput> pr_thread(const cli::pr::ThreadArgs& args, const AppContext& ctx);
Result<CommandOutput> pr_reply(const cli::pr::Reply& args, const AppContext& ctx);
Result<CommandOutput> pr_amend(const cli::pr::Amend& args, const AppContext& ctx);
Result<CommandOutput> pr_resolve(const cli::pr::Resolve& args, const AppContext& ctx);

}  // namespace zelk
