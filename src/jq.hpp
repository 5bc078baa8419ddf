// The --jq output filter: a jq expression compiled once, then run on a
// command's JSON result.
//
// The interpreter runs in a child process of its own (this program started
// again with kJqWorkerArgument), so that whatever it does — a crash, an abort,
// running out of memory or stack — ends only that child and reaches the caller
// as a "--jq failed" error. The child compiles the expression when the filter
// is made and then waits for values to run it on; it ends when the filter is
// destroyed.
#pragma once

#include "error.hpp"
#include "json.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace zelk {

// A compiled expression, owned by its child process. Use one filter from one
// thread at a time.
class JqFilter {
 public:
  struct Worker;
  explicit JqFilter(std::unique_ptr<Worker> worker);
  ~JqFilter();
  JqFilter(const JqFilter&) = delete;
  JqFilter& operator=(const JqFilter&) = delete;

  Worker& worker() const { return *worker_; }

 private:
  std::unique_ptr<Worker> worker_;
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
// "user"), or a halt. A child that dies while running gives an error too; the
// next call starts a new one.
std::variant<std::string, Error, JqHalt> apply_jq(const JqFilter& filter, const Json& value);

// Whether an expression uses something the filter refuses before compiling:
// $ENV, @csv, @tsv, an import or include directive, or a NUL character.
// Text inside string literals and comments does not count.
bool jq_uses_refused_feature(std::string_view expression);

// The only argument of the program when it is started as the filter's child.
inline constexpr std::string_view kJqWorkerArgument = "__zelk_jq_worker";

// The child's side: serves the filter over standard input (a socket to the
// parent) and returns the exit code. Meant for a process of its own: it
// changes the process environment and resource limits.
int run_jq_worker();

}  // namespace zelk
