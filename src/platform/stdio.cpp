/*
 * Sends the bytes to descriptor 1 through write_all, which keeps writing until all are out.
 */
#include "platform/stdio.hpp"

namespace zelk::platform {

SystemResult<> write_stdout(std::string_view bytes) { return write_all(kStandardOutput, bytes); }

}  // namespace zelk::platform
