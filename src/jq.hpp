// The --jq output filter: a jq expression compiled once, then run on a
// command's JSON result.
#pragma once

#include "error.hpp"
#include "json.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <variant>

struct jq_state;

namespace zelk {

// A compiled expression. It owns the interpreter's state, which is not thread
// safe: use one filter from one thread at a time.
class JqFilter {
 public:
  explicit JqFilter(jq_state* state) : state_(state) {}
  ~JqFilter();
  JqFilter(const JqFilter&) = delete;
  JqFilter& operator=(const JqFilter&) = delete;

  jq_state* state() const { return state_; }

 private:
  jq_state* state_;
};

using CompiledJq = std::unique_ptr<JqFilter>;

// Compiles an expression; fails with "Invalid --jq expression: <expression>"
// (kind "user") for any syntax or name error, and for what the filter never
// offers: input, inputs, $ENV, @csv, @tsv, modules (import, include,
// modulemeta). Reads no file.
Result<CompiledJq> compile_jq(const std::string& expression);

// The filter ended the process through halt or halt_error: nothing is printed.
struct JqHalt {
  int exit_code = 0;
};

// The text of the filter's outputs (one a line, no final line end; strings
// bare, other values indented by two), an Error "--jq failed: ..." (kind
// "user"), or a halt.
std::variant<std::string, Error, JqHalt> apply_jq(const JqFilter& filter, const Json& value);

// Whether an expression uses something the filter refuses before compiling:
// $ENV, @csv, @tsv, an import or include directive, or a NUL character.
// Text inside string literals and comments does not count.
bool jq_uses_refused_feature(std::string_view expression);

}  // namespace zelk
