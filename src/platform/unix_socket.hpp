// Local stream sockets between processes of one user: a listener guarded by
// a lock file, connections checked for the peer's uid, and whole-line reads
// and writes. (The private folder for them: platform/dirs.hpp.)
#pragma once

#include "platform/failure.hpp"
#include "platform/fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::platform {

// The longest socket path the system takes is one byte less than this.
inline constexpr std::size_t kSocketPathLimit = 108;

// The identity of a file: device and inode.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// A listening socket at `path` and the exclusive lock on `path` + ".lock" that
// makes it the only one: with the lock held, a socket file left at the path
// is stale and is replaced.
struct Listener {
  Fd socket;
  Fd lock;
  std::string path;     // the socket's path
  FileId socket_file;   // the socket file made at the path
  FileId lock_file;     // the lock file as it was opened
};

// Which of a listener's files is no longer found at its path (removed, or
// another file put there). A listener without its socket file cannot be
// reached; one without its lock file no longer keeps a second one out.
enum class ListenerLoss { none, socket, lock };
ListenerLoss listener_loss(const Listener& listener);

// The lock file beside the socket at `path`.
std::string lock_path_of(const std::string& path);

// Whether a process holds the lock of the socket at `path`: none when no
// process does; else the process id the holder wrote into the lock file (0
// when it cannot be read).
std::optional<std::uint32_t> lock_holder(const std::string& path);

struct ListenFailure {
  bool lock_held = false;  // another process holds the lock
  std::string message;     // the system's error text
  std::string lock_file;   // the lock file, when the failure is about it
  bool not_regular = false;  // the lock file is no regular file (a pipe, a folder, ...)
};

// Listens at `path`. Fails with lock_held when another listener owns the
// path. On success the lock file names this process's id.
Outcome<Listener, ListenFailure> listen_unix(const std::string& path);

// Stops taking connections (a waiting accept_same_user returns nothing) and
// lets go of the lock, so that another listener can take the path. The
// connections already accepted go on.
void stop_listening(Listener& listener);

// Waits for the next connection from a process of this user (others are
// closed at once). Returns nothing when the listener was shut down or closed;
// other failures are retried.
std::optional<Fd> accept_same_user(const Listener& listener);

// Connects to the socket at `path` when a process of this user listens there
// (a listener of another user fails with error number 0). While its queue of
// waiting connections is full, tries again for up to `busy_limit`.
SystemResult<Fd> connect_unix(const std::string& path,
                              std::chrono::milliseconds busy_limit = std::chrono::milliseconds(0));

// Writes all bytes to a socket (never raising SIGPIPE).
SystemResult<> send_all(int fd, std::string_view bytes);

// Stops reading and writing on a socket, waking any blocked reader.
void shutdown_socket(int fd);
// Stops reading from a socket: a blocked reader wakes, and the peer's writes fail.
void shutdown_reading(int fd);

enum class SendOutcome { sent, failed, stalled };
// Writes all bytes to a socket (never raising SIGPIPE), giving up when the
// peer takes no byte for `stall_limit`.
SendOutcome send_all_within(int fd, std::string_view bytes, std::chrono::milliseconds stall_limit);

// The bytes written to a local socket that the peer has not read yet (the
// system's count, which includes its own bookkeeping: 0 means all were read).
// None when the system cannot tell.
std::optional<std::size_t> unread_by_peer(int fd);

// Reads lines from a descriptor through a buffer of 8192 bytes.
class LineReader {
 public:
  // `max_line`: a longer line (line feed not counted) ends the stream.
  // `stall`: how long the peer may pause in the middle of a line or of a
  // block of bytes before the stream counts as ended; none waits for ever.
  // Between lines the reader always waits for as long as it takes.
  explicit LineReader(int fd, std::size_t max_line = SIZE_MAX,
                      std::optional<std::chrono::milliseconds> stall = std::nullopt)
      : fd_(fd), max_line_(max_line), stall_(stall) {}
  // The next line with its line feed and one carriage return before it
  // dropped. False at the end of the stream (a last line without a line feed
  // is returned first), on a read error, on a line over the limit or a stall.
  bool next(std::string& line);
  // The next `count` bytes as they are, whatever they hold, taken into `out`.
  // Beyond 1 MiB, room is made as bytes arrive (in blocks of 4 MiB, copied
  // into `out` at the end and given back one by one), so an announced count
  // costs nothing until the bytes are there and the bytes are held about
  // once. False when the
  // stream ends, fails or stalls first, or when no memory could be had for
  // them: then out_of_memory() is true, and the bytes were read and dropped
  // (the stream goes on after them unless it ended meanwhile).
  bool read_bytes(std::size_t count, std::string& out);
  bool out_of_memory() const { return out_of_memory_; }
  // Reads and drops the next `count` bytes; false when the stream ends,
  // fails or stalls first.
  bool skip_bytes(std::size_t count);

 private:
  // One read into `data`; 0 at the end of the stream, on a failure or when
  // nothing came within the stall limit (`mid`: in the middle of something).
  std::size_t read_into(char* data, std::size_t size, bool mid);

  int fd_;
  std::size_t max_line_;
  std::optional<std::chrono::milliseconds> stall_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scan_ = 0;  // no line feed before this offset
  bool ended_ = false;
  bool out_of_memory_ = false;
  bool stalled_ = false;
};

}  // namespace zelk::platform
