/*
 * Thin wrappers over POSIX and Linux calls for the process environment, the user account, resource
 * limits, descriptor input and output, the working folder, signals and anonymous memory. Every
 * read and write helper retries calls cut short by a signal (EINTR), and waits with poll when a
 * non-blocking descriptor is not ready, so callers see only real data, a real end or a real error.
 * Failures come back as SystemError values built by os_error from the name of the failing call and
 * its errno. read_all, read_all_within and read_file all go through read_to_end, which reads with
 * read_some.
 */
#include "platform/system.hpp"

#include "try.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <pwd.h>
#include <new>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

// The C library's environment block, walked directly by read_environment.
extern char** environ;

namespace zelk::platform {

// Splits each entry at its first '=', so "A=b=c" gives A → "b=c"; entries without '=' are skipped,
// and when a name appears twice the later entry wins.
std::map<std::string, std::string> read_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return env;
}

// Unset gives nullopt, while a variable set to the empty string gives an empty string.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Overwrites any existing value; a failure of setenv is ignored.
void set_process_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unset_process_env(const char* name) { ::unsetenv(name); }

std::uint32_t effective_uid() { return ::geteuid(); }

// getpwuid returns storage that a later call may overwrite, so the name and home are copied at
// once; a null field leaves the Account's default.
std::optional<Account> account_of(std::uint32_t uid) {
  passwd* entry = ::getpwuid(uid);
  if (entry == nullptr) return std::nullopt;
  Account account;
  if (entry->pw_name != nullptr) account.name = entry->pw_name;
  if (entry->pw_dir != nullptr) account.home = entry->pw_dir;
  return account;
}

// Accepts decimal digits only: "250" gives 250 ms, while an empty value, "0", "1e3" or a value
// that grows past about 10^10 ms gives the fallback.
std::chrono::milliseconds env_milliseconds(const char* name, std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  std::uint64_t ms = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || ms > 1'000'000'000) return fallback;
    ms = ms * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  return ms == 0 ? fallback : std::chrono::milliseconds(ms);
}

// For each of the four resources, lifts the soft limit to the hard one and reports the soft limit
// that then holds; when setrlimit fails the old soft limit is reported, and when getrlimit fails
// the resource is left out. Example: open files soft 1024, hard 524288, gives 524288, not low; a
// hard limit of 256 gives low.
std::vector<RaisedLimit> raise_soft_limits() {
  struct Wanted {
    int resource;
    const char* name;
    rlim_t enough;  // below this a hard limit counts as low
  };
  constexpr rlim_t kGiB = rlim_t{1} << 30;
  const Wanted wanted[] = {{RLIMIT_NOFILE, "open files", 1024},
                           {RLIMIT_NPROC, "processes", 1024},
                           {RLIMIT_AS, "address space", 4 * kGiB},
                           {RLIMIT_DATA, "data", 4 * kGiB}};
  std::vector<RaisedLimit> out;
  for (const auto& w : wanted) {
    rlimit limit{};
    if (::getrlimit(w.resource, &limit) != 0) continue;
    if (limit.rlim_cur != limit.rlim_max) {
      rlimit raised{limit.rlim_max, limit.rlim_max};
      if (::setrlimit(w.resource, &raised) == 0) limit = raised;
    }
    // An unlimited resource is never low.
    bool low = limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < w.enough;
    out.push_back(RaisedLimit{w.name, static_cast<std::uint64_t>(limit.rlim_cur), low});
  }
  return out;
}

std::optional<std::string> shortage_named_in(std::string_view text) {
  // The system's wording closes a message made from an error number; a text
  // that only mentions it somewhere (a service's own message) names nothing.
  if (text.ends_with('.')) text.remove_suffix(1);
  auto ends_with_error = [&](int error) { return text.ends_with(std::strerror(error)); };
  if (ends_with_error(EMFILE) || ends_with_error(ENFILE)) return "open files";
  // fork and pthread_create report a lack of threads or processes as EAGAIN.
  if (ends_with_error(EAGAIN)) return "threads or processes";
  if (ends_with_error(ENOMEM)) return "memory";
  return std::nullopt;
}

// poll waits with no timeout and is retried only after EINTR; any other poll failure simply
// returns.
void wait_ready(int fd, bool for_write) {
  pollfd entry{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  // Hang-ups and errors end the wait as well; the caller's next call says which.
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

// A short write leaves the rest in `bytes` for the next round; empty input returns success without
// calling write.
SystemResult<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_ready(fd, true);  // a non-blocking descriptor that is full for now
        continue;
      }
      return std::unexpected(os_error("write", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

SystemError os_error(std::string_view call, int error_number) {
  return SystemError{error_number, std::strerror(error_number), std::string(call)};
}

namespace {

// Appends what `fd` holds to its end onto `out`; false when that passes
// `limit` bytes (read only up to the piece that passes it).
SystemResult<bool> read_to_end(int fd, std::size_t limit, std::string& out) {
  // The check subtracts rather than adds, so it cannot overflow with a limit of SIZE_MAX. Example:
  // limit 100, 90 bytes held, a 20-byte piece: 20 > 10, so false, and the piece is not appended.
  char buffer[65536];
  for (;;) {
    auto n = read_some(fd, buffer, sizeof buffer);
    if (n && *n > 0) {
      if (*n > limit - out.size()) return false;
      out.append(buffer, *n);
    } else if (n) {
      return true;
    } else if (n.error().error_number == EBADF) {
      return true;  // no standard input at all
    } else {
      return std::unexpected(n.error());
    }
  }
}

}  // namespace

// More than `limit` bytes gives nullopt and drops what was read; with a limit of 0, any byte gives
// nullopt and an empty stream gives "".
SystemResult<std::optional<std::string>> read_all_within(int fd, std::size_t limit) {
  std::string out;
  const bool whole = ZELK_TRY(read_to_end(fd, limit, out));
  if (!whole) return std::nullopt;
  return out;
}

// With the largest limit, read_to_end cannot return false, so its value is not needed.
SystemResult<std::string> read_all(int fd) {
  std::string out;
  ZELK_TRY(read_to_end(fd, std::numeric_limits<std::size_t>::max(), out));
  return out;
}

// An end of stream before `size` bytes is an error with error number 0; bytes read so far stay in
// `data`.
SystemResult<> read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error("read", errno));
    if (n == 0) return std::unexpected(SystemError{0, "the stream ended early", "read"});
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Returns 0 at end of stream. Without a limit, the read blocks; with one, poll waits in pieces of
// at most 1,000,000 ms and the call fails with ETIMEDOUT once the deadline passes without data.
SystemResult<std::size_t> read_some(int fd, char* data, std::size_t size,
                                    std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  // A limit of a century or more is no limit (and would overflow the clock).
  const bool bounded = limit && *limit < std::chrono::hours(24 * 365 * 100);
  const std::optional<Clock::time_point> deadline = bounded ? std::optional(Clock::now() + *limit) : std::nullopt;
  for (;;) {
    if (deadline) {
      // Rounding up keeps a remainder below one millisecond from becoming a zero-time poll that
      // would time out early; after the deadline `left` is negative, the clamp makes it 0, and an
      // empty poll then times out.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      pollfd entry{fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, 1'000'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(os_error("poll", errno));
      if (ready == 0) {
        if (left > 1'000'000) continue;  // one long wait in several polls
        return std::unexpected(os_error("poll", ETIMEDOUT));
      }
    }
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!deadline) wait_ready(fd, false);  // with a deadline, the poll above waits
      continue;
    }
    return std::unexpected(os_error("read", errno));
  }
}

// O_CLOEXEC keeps the descriptor out of any child; the result of close is ignored, and a read
// error is returned after closing.
SystemResult<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("open", errno));
  auto bytes = read_all(fd);
  ::close(fd);
  return bytes;
}

// Starts with 4096 bytes and doubles on ERANGE (4096, 8192, ...) until the path fits.
SystemResult<std::string> current_dir() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.c_str());
    if (errno != ERANGE) return std::unexpected(os_error("getcwd", errno));
    buffer.resize(buffer.size() * 2);
  }
}

// A write to a pipe with no reader then fails with EPIPE, which write_all returns as an error,
// instead of ending the process.
void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

std::string signal_description(int signal) {
  const char* text = ::strsignal(signal);
  return text != nullptr ? std::string(text) : "signal " + std::to_string(signal);
}

// The first field of /proc/self/statm is the total program size in pages. Example: 25000 pages of
// 4096 bytes give 102,400,000 bytes; an unreadable file gives 0.
std::uint64_t address_space_size() {
  std::uint64_t pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long long first = 0;
    if (std::fscanf(statm, "%llu", &first) == 1) pages = first;
    std::fclose(statm);
  }
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Lowers or raises only the soft limit, capped at the hard one, which stays as it is. Example: 8
// GiB asked, hard 4 GiB, gives a soft limit of 4 GiB; failures are ignored.
void limit_address_space(std::uint64_t bytes) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
  if (limit.rlim_max != RLIM_INFINITY && bytes > limit.rlim_max) bytes = limit.rlim_max;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  ::setrlimit(RLIMIT_AS, &limit);
}

// Names the calling thread, truncated to 16 bytes including the terminating NUL.
void set_process_name(const char* name) { ::prctl(PR_SET_NAME, name, 0, 0, 0); }

// Private anonymous pages read as zero until written; a failed mmap, a size of 0 included, throws
// std::bad_alloc.
MappedBytes::MappedBytes(std::size_t size) : size_(size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(data);
}

// A moved-from object holds a null pointer, so a mapping is never unmapped twice.
MappedBytes::~MappedBytes() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// Releases the old mapping before taking over the other's; self-assignment changes nothing.
MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace zelk::platform
