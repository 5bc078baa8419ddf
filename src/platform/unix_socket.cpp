#include "platform/unix_socket.hpp"

#include "platform/system.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zelk::platform {

namespace {

static_assert(sizeof(sockaddr_un::sun_path) == kSocketPathLimit);

bool fill_address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

}  // namespace

std::string lock_path_of(const std::string& path) { return path + ".lock"; }

namespace {

FileId file_id(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileId> path_id(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return file_id(st);
}

}  // namespace

ListenerLoss listener_loss(const Listener& listener) {
  if (path_id(listener.path) != listener.socket_file) return ListenerLoss::socket;
  if (path_id(lock_path_of(listener.path)) != listener.lock_file) return ListenerLoss::lock;
  return ListenerLoss::none;
}

std::optional<std::uint32_t> lock_holder(const std::string& path) {
  // Without blocking, and only a regular file: a pipe put there holds nobody.
  Fd lock(::open(lock_path_of(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!lock.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;  // released when `lock` closes
  if (errno != EWOULDBLOCK) return std::nullopt;
  char text[32] = {};
  ssize_t n = ::pread(lock.get(), text, sizeof text - 1, 0);
  std::uint32_t pid = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    pid = pid * 10 + static_cast<std::uint32_t>(text[i] - '0');
    if (pid > 4'194'304) return 0u;  // no process id is that large
  }
  return pid;
}

Outcome<Listener, ListenFailure> listen_unix(const std::string& path) {
  auto system_failure = [](std::string_view call, int e) {
    return std::unexpected(ListenFailure{false, os_error(call, e).message, {}, false});
  };
  sockaddr_un address;
  if (!fill_address(path, address)) return system_failure("bind", ENAMETOOLONG);

  std::string lock_path = lock_path_of(path);
  auto lock_failure = [&](std::string_view call, int e) {
    return std::unexpected(ListenFailure{false, os_error(call, e).message, lock_path, false});
  };
  // Without blocking: a pipe put at the path would hold the open for ever.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!lock.valid()) return lock_failure("open", errno);
  struct stat lock_stat{};
  if (::fstat(lock.get(), &lock_stat) != 0) return lock_failure("fstat", errno);
  if (!S_ISREG(lock_stat.st_mode)) return std::unexpected(ListenFailure{false, "not a regular file", lock_path, true});
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) return std::unexpected(ListenFailure{true, os_error("flock", e).message, {}, false});
    return lock_failure("flock", e);
  }
  // The holder's process id, for whoever finds the lock held and no answer.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock.get(), 0) != 0) return lock_failure("ftruncate", errno);
  if (::pwrite(lock.get(), pid.data(), pid.size(), 0) < 0) return lock_failure("pwrite", errno);
  // The lock is ours, so whatever socket file is left at the path is stale.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_failure("unlink", errno);

  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return system_failure("socket", errno);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return system_failure("bind", errno);
  ::chmod(path.c_str(), 0600);
  auto socket_file = path_id(path);
  if (!socket_file) return system_failure("lstat", errno);
  if (::listen(socket.get(), SOMAXCONN) != 0) return system_failure("listen", errno);
  Listener out;
  out.socket = std::move(socket);
  out.lock = std::move(lock);
  out.path = path;
  out.socket_file = *socket_file;
  out.lock_file = file_id(lock_stat);
  return out;
}

void stop_listening(Listener& listener) {
  ::shutdown(listener.socket.get(), SHUT_RDWR);
  listener.lock.reset();
}

std::optional<Fd> accept_same_user(const Listener& listener) {
  for (;;) {
    int fd = ::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINVAL || e == EBADF || e == ENOTSOCK) return std::nullopt;
      // Out of descriptors or memory: wait a little rather than spin.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    Fd connection(fd);
    if (peer_is_same_user(fd)) return connection;
  }
}

SystemResult<Fd> connect_unix(const std::string& path, std::chrono::milliseconds busy_limit) {
  sockaddr_un address;
  if (!fill_address(path, address)) return std::unexpected(os_error("connect", ENAMETOOLONG));
  // Without blocking: a listener whose queue is full (one that has stopped
  // accepting) must not hold the caller for ever.
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return std::unexpected(os_error("socket", errno));
  auto deadline = std::chrono::steady_clock::now() + busy_limit;
  for (;;) {
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(os_error("connect", errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(os_error("fcntl", errno));
  if (!peer_is_same_user(socket.get()))
    return std::unexpected(SystemError{0, "the process listening there belongs to another user"});
  return socket;
}

SystemResult<> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("send", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void shutdown_reading(int fd) { ::shutdown(fd, SHUT_RD); }

SendOutcome send_all_within(int fd, std::string_view bytes, std::chrono::milliseconds stall_limit) {
  auto give_up_at = std::chrono::steady_clock::now() + stall_limit;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      give_up_at = std::chrono::steady_clock::now() + stall_limit;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SendOutcome::failed;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now());
    if (left.count() <= 0) return SendOutcome::stalled;
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return SendOutcome::failed;
  }
  return SendOutcome::sent;
}

std::optional<std::size_t> unread_by_peer(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

std::size_t LineReader::read_into(char* data, std::size_t size, bool mid) {
  auto n = platform::read_some(fd_, data, size, mid ? stall_ : std::nullopt);
  if (n) return *n;
  if (n.error().error_number == ETIMEDOUT) stalled_ = true;
  return 0;
}

bool LineReader::next(std::string& line) {
  for (;;) {
    auto end = buffer_.find('\n', std::max(start_, scan_));
    if (end != std::string::npos) {
      std::size_t stop = end;
      if (stop > start_ && buffer_[stop - 1] == '\r') --stop;
      if (stop - start_ > max_line_) {
        ended_ = true;
        return false;
      }
      line.assign(buffer_, start_, stop - start_);
      start_ = end + 1;
      scan_ = start_;
      return true;
    }
    if (ended_) {
      // A line cut short by a stall is no line.
      if (stalled_ || start_ >= buffer_.size() || buffer_.size() - start_ > max_line_) return false;
      line.assign(buffer_, start_, std::string::npos);
      start_ = buffer_.size();
      return true;
    }
    // A line (with its carriage return) longer than the limit ends the stream
    // before more of it is held.
    if (const std::size_t unread = buffer_.size() - start_; unread > max_line_ && unread - max_line_ > 1) {
      ended_ = true;
      return false;
    }
    // Keep only the unread part, then read more behind it.
    buffer_.erase(0, start_);
    start_ = 0;
    std::size_t old = buffer_.size();
    scan_ = old;
    buffer_.resize(old + 8192);
    std::size_t n = read_into(buffer_.data() + old, 8192, old > 0);
    buffer_.resize(old + n);
    if (n == 0) ended_ = true;
  }
}

namespace {

// Up to this many bytes are read straight into their buffer, made at once.
constexpr std::size_t kDirectBytes = std::size_t{1} << 20;
// Larger counts are read into blocks of this size, mapped as the bytes
// arrive, then copied into one buffer block by block, each block given back
// to the system as soon as it is copied: the bytes are held about once.
constexpr std::size_t kBlockBytes = std::size_t{4} << 20;

struct Block {
  char* data = nullptr;
  std::size_t size = 0;
};

void unmap(std::vector<Block>& blocks) {
  for (auto& block : blocks)
    if (block.data != nullptr) ::munmap(block.data, block.size);
  blocks.clear();
}

}  // namespace

bool LineReader::read_bytes(std::size_t count, std::string& out) {
  out_of_memory_ = false;
  std::string().swap(out);
  const std::size_t held = std::min(count, buffer_.size() - start_);
  const char* buffered = buffer_.data() + start_;
  std::size_t have = 0;  // bytes of the count taken from the stream so far
  bool complete = true;
  // Reads into [data + from, data + to); false when the stream ends first.
  auto fill = [&](char* data, std::size_t from, std::size_t to) {
    while (from < to) {
      std::size_t n = read_into(data + from, to - from, true);
      if (n == 0) return false;
      from += n;
      have += n;
    }
    return true;
  };
  std::vector<Block> blocks;
  try {
    if (count <= kDirectBytes) {
      out.resize_and_overwrite(count, [&](char* data, std::size_t) {
        std::memcpy(data, buffered, held);
        have = held;
        complete = fill(data, held, count);
        return have;
      });
    } else {
      have = held;
      for (std::size_t mapped = 0; complete && mapped < count;) {
        Block block{nullptr, std::min(kBlockBytes, count - mapped)};
        void* data = ::mmap(nullptr, block.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data == MAP_FAILED) throw std::bad_alloc();
        block.data = static_cast<char*>(data);
        blocks.push_back(block);
        // The first block starts with what the line's buffer already holds.
        std::size_t from = 0;
        if (mapped < held) {
          from = std::min(held - mapped, block.size);
          std::memcpy(block.data, buffered + mapped, from);
        }
        complete = fill(block.data, from, block.size);
        mapped += block.size;
      }
      if (complete) {
        out.resize_and_overwrite(count, [&](char* data, std::size_t) {
          std::size_t at = 0;
          for (auto& block : blocks) {
            std::memcpy(data + at, block.data, block.size);
            at += block.size;
            ::munmap(block.data, block.size);
            block.data = nullptr;
          }
          return at;
        });
      }
      unmap(blocks);
    }
  } catch (const std::bad_alloc&) {
    // No room for the bytes: they are read and dropped, so that the stream
    // can go on after them.
    unmap(blocks);
    std::string().swap(out);
    out_of_memory_ = true;
    start_ += held;
    skip_bytes(count - std::max(have, held));
    return false;
  }
  start_ += held;
  if (!complete) {
    ended_ = true;
    std::string().swap(out);
  }
  return complete;
}

bool LineReader::skip_bytes(std::size_t count) {
  const std::size_t held = std::min(count, buffer_.size() - start_);
  start_ += held;
  std::size_t left = count - held;
  char chunk[8192];
  while (left > 0) {
    std::size_t n = read_into(chunk, std::min(left, sizeof chunk), true);
    if (n == 0) {
      ended_ = true;
      return false;
    }
    left -= n;
  }
  return true;
}

}  // namespace zelk::platform
