#include "jq.hpp"

namespace zelk {

class JqFilter {};

// Provisional until the jq filter lands.
Result<CompiledJq> compile_jq(const std::string& expression) {
  return fail(ErrorKind::user, "Invalid --jq expression: " + expression);
}

std::variant<std::string, Error, JqHalt> apply_jq(const JqFilter&, const Json&) {
  return make_error(ErrorKind::unexpected, "--jq failed: not built yet.");
}

}  // namespace zelk
