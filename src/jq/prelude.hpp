// The definitions put in front of every --jq expression (prelude.jq, embedded
// at build time).
#pragma once

#include <string>

namespace zelk {

// The prelude as one line, its comment lines left out, followed by the
// definitions that hide its helpers from the expression.
const std::string& jq_prelude();

}  // namespace zelk
