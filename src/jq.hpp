// The --jq output filter.
#pragma once

#include "error.hpp"
#include "json.hpp"

#include <memory>
#include <string>
#include <variant>

namespace zelk {

class JqFilter;
using CompiledJq = std::shared_ptr<const JqFilter>;

// Compiles an expression; fails with "Invalid --jq expression: <expression>".
Result<CompiledJq> compile_jq(const std::string& expression);

// The filter ended the process through halt or halt_error: nothing is printed.
struct JqHalt {
  int exit_code = 0;
};

// The text of the filter's outputs (one a line, no final line end), an Error,
// or a halt.
std::variant<std::string, Error, JqHalt> apply_jq(const JqFilter& filter, const Json& value);

}  // namespace zelk
