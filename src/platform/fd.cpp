/*
 * Moves and closes Fd; a negative descriptor means none, and release hands ownership out without
 * closing.
 */
#include "platform/fd.hpp"

#include <unistd.h>

namespace zelk::platform {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zelk::platform
