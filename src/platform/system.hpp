// The process's environment, standard streams, folder and signals.
#pragma once

#include "platform/failure.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::platform {

// The whole process environment as a map; a later entry replaces an earlier one.
std::map<std::string, std::string> read_environment();
// One variable of the process environment.
std::optional<std::string> process_env(const char* name);
// Sets or removes one variable of the process environment. Only for a
// process with one thread: another thread may be reading the environment.
void set_process_env(const char* name, const std::string& value);
void unset_process_env(const char* name);

// The effective user id of the process.
std::uint32_t effective_uid();

// What the account database holds for a user.
struct Account {
  std::string name;  // empty when the entry gives none
  std::string home;  // likewise
};
// The account of a user id; none when the database has no entry for it.
std::optional<Account> account_of(std::uint32_t uid);

// A time limit: the whole number of milliseconds in the process environment's
// variable when it is one above zero (tests shorten limits this way), else
// the fallback.
std::chrono::milliseconds env_milliseconds(const char* name, std::chrono::milliseconds fallback);

// Waits until the descriptor can be read or written without blocking (or has
// ended or failed, which the next read or write then reports).
void wait_ready(int fd, bool for_write);

// Writes all bytes, retrying short writes and interruptions and waiting while
// a non-blocking descriptor is full.
SystemResult<> write_all(int fd, std::string_view bytes);

// Reads a descriptor to its end, waiting on one left non-blocking like
// read_some. A closed or missing descriptor reads as empty.
SystemResult<std::string> read_all(int fd);
// The same, or none when the descriptor holds more than `limit` bytes (read
// only up to the piece that passes it).
SystemResult<std::optional<std::string>> read_all_within(int fd, std::size_t limit);

// Reads exactly `size` bytes into `data`; fails when the stream fails, or
// ends first (error number 0).
SystemResult<> read_exact(int fd, char* data, std::size_t size);

// Reads what the descriptor has, at most `size` bytes, waiting until it has
// something (a descriptor left non-blocking is waited on like a blocking
// one): the number of bytes, 0 at the end of input. With `limit`, waits at
// most that long: nothing to read by then fails with ETIMEDOUT.
SystemResult<std::size_t> read_some(int fd, char* data, std::size_t size,
                                    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Reads a whole file.
SystemResult<std::string> read_file(const std::string& path);

// The current folder; fails as missing() when it was removed (it can no
// longer be named).
SystemResult<std::string> current_dir();

// A resource limit of the process, raised to its hard limit.
struct RaisedLimit {
  std::string name;     // "open files", "processes", "address space", "data"
  std::uint64_t value;  // the soft limit now (files, processes or bytes)
  bool low;             // the hard limit keeps it below what the program wants
};
// Raises the soft limits of open files, processes, address space and data to
// their hard limits; what each is now.
std::vector<RaisedLimit> raise_soft_limits();

// Which resource an error text says ran out ("open files", "threads or
// processes", "memory"); none when it says nothing of the kind.
std::optional<std::string> shortage_named_in(std::string_view text);

// Writes to a closed pipe fail with EPIPE instead of ending the process.
void ignore_sigpipe();

// The system's description of a signal ("Segmentation fault"), else "signal N".
std::string signal_description(int signal);

// The size of the process's address space in bytes (0 when unknown).
std::uint64_t address_space_size();

// Bounds the process's address space to `bytes` (at most its hard limit), so
// that allocations beyond it fail.
void limit_address_space(std::uint64_t bytes);

// The name the process shows in ps, top and pgrep (at most 15 bytes are kept).
// Threads started afterwards take it too.
void set_process_name(const char* name);

// Bytes mapped from the system for one buffer alone and given back to it
// whole when let go, where memory freed through malloc may stay with the
// process. Throws std::bad_alloc when the system has none to give.
class MappedBytes {
 public:
  explicit MappedBytes(std::size_t size);
  ~MappedBytes();
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zelk::platform
