// Local stream sockets between processes of one user: a private folder for
// them, a listener guarded by a lock file, connections checked for the peer's
// uid, and whole-line reads and writes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::platform {

// An owned descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// Creates the folder when missing (mode 0700, parents 0700 too) and checks that
// it is a real folder owned by this user with no group or other access. On
// failure returns the reason.
std::optional<std::string> make_private_dir(const std::string& path);

// Creates the folder and its missing parents with mode 0700; existing folders
// are left as they are. On failure returns the system's error text.
std::optional<std::string> make_dirs(const std::string& path);

// A listening socket at `path` and the exclusive lock on `path` + ".lock" that
// makes it the only one: with the lock held, a socket file left at the path
// is stale and is replaced.
struct Listener {
  Fd socket;
  Fd lock;
};

struct ListenFailure {
  bool lock_held = false;  // another process holds the lock
  std::string message;     // the system's error text
};

// Fails with lock_held when another listener owns the path.
std::optional<ListenFailure> listen_unix(const std::string& path, Listener& out);

// Waits for the next connection from a process of this user (others are
// closed at once). Returns nothing when the listener was shut down or closed;
// other failures are retried.
std::optional<Fd> accept_same_user(const Listener& listener);

// Connects to the socket at `path` when a process of this user listens there.
std::optional<Fd> connect_unix(const std::string& path);

// Writes all bytes to a socket (never raising SIGPIPE); false on failure.
bool send_all(int fd, std::string_view bytes);

// Stops reading and writing on a socket, waking any blocked reader.
void shutdown_socket(int fd);

// Reads lines from a descriptor through a buffer of 8192 bytes.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line with its line feed and one carriage return before it
  // dropped. False at the end of the stream (a last line without a line feed
  // is returned first) or on a read error.
  bool next(std::string& line);

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scan_ = 0;  // no line feed before this offset
  bool ended_ = false;
};

}  // namespace zelk::platform
