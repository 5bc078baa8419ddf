// The declaration of zelk's whole command line: one tree that parsing, help,
// completion and the agent servers all use.
#pragma once

#include "cli/parser.hpp"

namespace zelk::cli {

inline constexpr const char* kVersion = ZELK_VERSION;  // from the build (the project version)

// The whole tree, built afresh on every call.
Command cli_command();

// Adds the eighteen top-level commands with everything below them.
Command add_commands(Command root);

// Adds the nine pull request subcommands to `pr`.
Command pr_commands(Command pr);

// Adds the arguments that file a work item (shared by `wi create` and `bug`).
Command create_args(Command command);

}  // namespace zelk::cli
