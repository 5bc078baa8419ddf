#include "platform/stdio.hpp"

#include "platform/system.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace zelk::platform {

void wait_ready(int fd, bool for_write) {
  pollfd entry{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  // Hang-ups and errors end the wait as well; the caller's next call says which.
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

std::optional<std::size_t> read_some(int fd, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd, false);
      continue;
    }
    return std::nullopt;
  }
}

bool write_stdout(std::string_view bytes) { return write_all(kStandardOutput, bytes); }

}  // namespace zelk::platform
