// Standard input and output as a line server uses them. A descriptor that a
// parent left non-blocking is waited on like a blocking one: only a real end
// of input or a real failure ends a read or a write.
#pragma once

#include "platform/failure.hpp"

#include <cstddef>
#include <string_view>

namespace zelk::platform {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;

// Reads what the descriptor has, at most `size` bytes, waiting until it has
// something: the number of bytes, 0 at the end of input.
SystemResult<std::size_t> read_some(int fd, char* data, std::size_t size);

// Writes all bytes to standard output; false on failure.
bool write_stdout(std::string_view bytes);

}  // namespace zelk::platform
