#include "platform/stdio.hpp"

#include "platform/system.hpp"

#include <cerrno>
#include <unistd.h>

namespace zelk::platform {

SystemResult<std::size_t> read_some(int fd, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd, false);
      continue;
    }
    return std::unexpected(os_error(errno));
  }
}

bool write_stdout(std::string_view bytes) { return write_all(kStandardOutput, bytes); }

}  // namespace zelk::platform
