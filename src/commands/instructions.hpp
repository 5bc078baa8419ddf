// instructions: teaches coding agents to use zelk.
#pragma once

#include "app.hpp"
#include "cli/commands.hpp"
#include "error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// Writes the instruction block into the user's agent instruction files, or with
// --in-repo into AGENTS.md and .github/copilot-instructions.md of the repo.
Result<CommandOutput> instructions_command(const cli::Instructions& args, const AppContext& ctx);

// The marked block, from its start marker to the line feed after its end marker.
std::string instructions_block();

// A file's new content: `prefix` and the block for a missing file; else the
// block put in place of the first marked block, or added at the end.
std::string instructions_content(const std::optional<std::string>& existing, std::string_view prefix);

// The per-user folders of the installed editors under `appdata` ("Code",
// "Code - Insiders", "VSCodium", each name/User), or Code's when none is there.
std::vector<std::filesystem::path> editor_user_dirs(const std::filesystem::path& appdata);

}  // namespace zelk
