// Shell completion scripts and the candidates they ask for.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

#include <string>
#include <vector>

namespace zelk {

Result<CommandOutput> completion_command(const cli::Completion& args, const AppContext& ctx);
Result<CommandOutput> complete_command(const cli::Complete& args, const AppContext& ctx);

// The candidates for the last of `words` (the word under the cursor; an empty
// word is added first when `new_word`), found by walking the earlier words
// through the command tree `root`.
std::vector<std::string> completion_candidates(const cli::Command& root, std::vector<std::string> words,
                                               bool new_word);

}  // namespace zelk
