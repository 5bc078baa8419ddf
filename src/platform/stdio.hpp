// Standard input and output as a line server uses them. A descriptor that a
// parent left non-blocking is waited on like a blocking one: only a real end
// of input or a real failure ends a read or a write (read_some and write_all
// in platform/system.hpp read and write them).
#pragma once

#include "platform/system.hpp"

#include <string_view>

namespace zelk::platform {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;

// Writes all bytes to standard output.
SystemResult<> write_stdout(std::string_view bytes);

}  // namespace zelk::platform
