#include "platform/stdio.hpp"

namespace zelk::platform {

bool write_stdout(std::string_view bytes) { return write_all(kStandardOutput, bytes); }

}  // namespace zelk::platform
