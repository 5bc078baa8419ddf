// The record a command returns on success, which the request driver prints.
#pragma once

#include "json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zelk {

// What a command returns when it succeeds.
struct CommandOutput {
  std::string text;
  std::optional<std::string> url;
  // The answer as JSON. Without it the command prints nothing on standard
  // output: not `text`, and nothing for --json or --jq either; only its exit
  // code counts. (A `url` is opened instead of printing, JSON or not.)
  std::optional<Json> json;
  std::int32_t exit_code = 0;
  // What the command created ("Task #42"), named in the error when the
  // browser cannot show it.
  std::optional<std::string> created = std::nullopt;
  // `text` holds outside bytes passed through as they came (an answer of
  // `api`): written unchanged to a file or pipe, made terminal-safe for a terminal.
  bool passthrough = false;
};

}  // namespace zelk
