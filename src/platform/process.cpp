#include "platform/process.hpp"

#include "try.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace zelk::platform {

namespace {

constexpr const char* kRunningImage = "/proc/self/exe";

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// The child's environment: this process's, first entry of a name winning, in
// its order, with the overrides replacing in place or added at the end.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (vars.emplace(name, entry.substr(eq + 1)).second) order.push_back(name);
  }
  for (const auto& [name, value] : overrides) {
    if (vars.find(name) == vars.end()) order.push_back(name);
    vars[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + vars[name]);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Whether this process runs a single thread (the thread count is the 18th
// field after the command name's ')' in /proc/self/stat).
bool single_threaded() {
  FILE* stat = std::fopen("/proc/self/stat", "r");
  if (stat == nullptr) return false;
  char buffer[1024];
  std::size_t size = std::fread(buffer, 1, sizeof buffer - 1, stat);
  std::fclose(stat);
  buffer[size] = '\0';
  const char* field = std::strrchr(buffer, ')');
  for (int i = 0; field != nullptr && i < 18; ++i) field = std::strchr(field + 1, ' ');
  return field != nullptr && std::strtol(field + 1, nullptr, 10) == 1;
}

// A start failure goes through the error pipe as a zero byte and the errno.
void report_errno(int fd, int error_number) {
  char bytes[1 + sizeof error_number] = {0};
  std::memcpy(bytes + 1, &error_number, sizeof error_number);
  (void)!::write(fd, bytes, sizeof bytes);
}

// The most descriptors a child keeps besides its standard streams: the child
// sets them up after the fork, where it may not allocate, in room of this size.
constexpr std::size_t kMaxPassedFds = 16;

constexpr int kNullStream = -2;  // a stream source: /dev/null
constexpr int kSameStream = -1;  // a stream source: left as it is

// Everything the child needs, made before the fork: after it, in a process
// that may run other threads, only async-signal-safe calls are allowed.
struct Plan {
  explicit Plan(const SpawnOptions& options);
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  const char* program = kRunningImage;
  std::vector<std::string> arg_texts;
  std::vector<std::string> env_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
  bool cwd_or_root = false;      // a folder that cannot be entered: the root instead
  int streams[3] = {kNullStream, kNullStream, kNullStream};
  std::vector<PassedFd> passed;  // descriptors kept at their numbers
  bool end_with_parent = false;
  bool own_group = false;        // a process group of its own
  pid_t parent = -1;
  const std::function<int()>* copy_entry = nullptr;
};

// The argument and environment vectors point into the texts held beside
// them, so a plan is made in place and never moved.
Plan::Plan(const SpawnOptions& options)
    : arg_texts(options.args),
      env_texts(child_environment(options.env_overrides)),
      cwd(options.cwd.string()),
      passed(options.pass_fds),
      end_with_parent(options.end_with_parent),
      own_group(options.time_limit.has_value()),
      parent(::getpid()) {
  if (!options.program.empty()) program = options.program.c_str();
  if (arg_texts.empty()) arg_texts.emplace_back(program);
  argv = c_strings(arg_texts);
  envp = c_strings(env_texts);
}

// The child's side of the set-up; never returns. Failures before the program
// runs are reported through `error_fd` (close-on-exec).
[[noreturn]] void become_child(const Plan& plan, int error_fd) {
  auto fail = [&](int error_number) {
    report_errno(error_fd, error_number);
    ::_exit(127);
  };
  if (plan.end_with_parent) {
    // Killed when the starting thread ends; a parent that ended before this
    // took effect has already handed the child to another process.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(errno);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // A group of its own, so that what it starts can be ended with it.
  if (plan.own_group && ::setpgid(0, 0) != 0) fail(errno);
  // Every source moves above the highest number it may land on first, so
  // that setting one target never overwrites another's source.
  int top = 2;
  for (const auto& p : plan.passed) top = std::max(top, p.as);
  auto lift = [&](int fd) {
    int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, top + 1);
    if (lifted < 0) fail(errno);
    return lifted;
  };
  error_fd = lift(error_fd);
  int null_fd = -1;
  int sources[3];
  for (int target = 0; target < 3; ++target) {
    int source = plan.streams[target];
    if (source == kNullStream) {
      if (null_fd < 0) null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd < 0) fail(errno);
      source = null_fd;
    }
    sources[target] = source == kSameStream ? kSameStream : lift(source);
  }
  std::vector<PassedFd>::size_type count = plan.passed.size();
  int passed_sources[kMaxPassedFds];
  if (count > kMaxPassedFds) fail(EMFILE);  // refused before the fork (within_fd_cap)
  for (std::size_t i = 0; i < count; ++i) passed_sources[i] = lift(plan.passed[i].fd);
  for (int target = 0; target < 3; ++target)
    if (sources[target] != kSameStream && ::dup2(sources[target], target) < 0) fail(errno);
  for (std::size_t i = 0; i < count; ++i)
    if (::dup2(passed_sources[i], plan.passed[i].as) < 0) fail(errno);
  // Everything else ends at exec: the numbers between the streams and the
  // highest passed one that were not passed, and all above.
  for (int fd = 3; fd <= top; ++fd) {
    bool kept = false;
    for (std::size_t i = 0; i < count; ++i) kept = kept || plan.passed[i].as == fd;
    if (!kept) ::close(fd);
  }
  ::close_range(static_cast<unsigned>(top + 1), ~0U, CLOSE_RANGE_CLOEXEC);

  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) {
    if (!plan.cwd_or_root) fail(errno);
    (void)!::chdir("/");
  }
  // Default handling of SIGPIPE and an empty signal mask.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (plan.copy_entry != nullptr) {
    ::close_range(static_cast<unsigned>(top + 1), ~0U, 0);
    std::_Exit((*plan.copy_entry)());
  }
  ::execve(plan.program, plan.argv.data(), plan.envp.data());
  report_errno(error_fd, errno);
  ::_exit(127);
}

// The errno a child reported through its error pipe; none when it closed the
// pipe without a word, that is, runs the program.
std::optional<SystemError> read_start_failure(int fd) {
  std::string bytes;
  char buffer[64];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (auto failed = exec_failure_in(bytes)) return failed;
  return std::nullopt;
}

// Refuses a plan that passes more descriptors than a child has room for.
SystemResult<> within_fd_cap(const Plan& plan) {
  if (plan.passed.size() <= kMaxPassedFds) return {};
  return std::unexpected(SystemError{EINVAL, "a child may keep at most " + std::to_string(kMaxPassedFds) +
                                                 " descriptors besides its standard streams, not " +
                                                 std::to_string(plan.passed.size())});
}

// Forks and sets the child up; the child's pid, or the start failure (the
// failed child is then reaped).
Outcome<pid_t, SpawnFailure> launch(const Plan& plan) {
  ZELK_TRY(within_fd_cap(plan));
  Pipe errors;
  if (!errors.open()) return std::unexpected(os_error("pipe2", errno));
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_error("fork", errno));
  if (pid == 0) become_child(plan, errors.write_end);
  errors.close_write();
  if (auto failed = read_start_failure(errors.read_end)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(*failed);
  }
  return pid;
}

// Records how a child ended, from its wait status: its exit code or the signal.
void record_end(int status, SpawnResult& result) {
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// Waits for the child and records how it ended (nothing when it cannot be waited for).
void wait_for(pid_t pid, SpawnResult& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  record_end(status, result);
}

using Clock = std::chrono::steady_clock;

// Milliseconds to wait in poll until the deadline (-1: no deadline).
int poll_wait(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1'000'000));
}

// A descriptor that becomes readable when the child ends; -1 where the
// system offers none.
int end_descriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reads both pipes until both are closed; false when the deadline came first.
// With `ended` (see end_descriptor), also stops once the child has ended and
// what it wrote is read: a pipe still open then is held by something it
// started, which is not waited for.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err,
           const std::optional<Clock::time_point>& deadline = std::nullopt, int ended = -1) {
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {ended, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  bool child_ended = false;
  char buffer[65536];
  while (open_count > 0) {
    if (deadline && Clock::now() >= *deadline) return false;
    const int ready = ::poll(fds, 3, child_ended ? 0 : poll_wait(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (ready == 0 && child_ended) return true;
    if (fds[2].revents != 0) {
      child_ended = true;
      fds[2].fd = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

// Whether the child ended by the deadline; it is then reaped and how it
// ended recorded, as wait_for does. The wait is on `ended` (see
// end_descriptor), so it lasts no longer than the child; without one, naps
// of 1 ms growing to 10 ms.
bool ended_by(pid_t pid, SpawnResult& result, Clock::time_point deadline, int ended) {
  int nap_ms = 1;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      record_end(status, result);
      return true;
    }
    if (done < 0 && errno != EINTR) return true;  // it cannot be waited for
    if (Clock::now() >= deadline) return false;
    if (ended >= 0) {
      pollfd child{ended, POLLIN, 0};
      ::poll(&child, 1, poll_wait(deadline));
    } else {
      ::poll(nullptr, 0, nap_ms);
      nap_ms = std::min(nap_ms * 2, 10);
    }
  }
}

// The stream sources of a child: `pipes` (stdout, stderr) for Capture,
// `socket` for Socket.
void route_streams(Plan& plan, const SpawnOptions& options, const int pipes[2], int socket) {
  const StreamMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case StreamMode::Null: plan.streams[target] = kNullStream; break;
      case StreamMode::Inherit: plan.streams[target] = kSameStream; break;
      case StreamMode::ToStderr: plan.streams[target] = target == 2 ? kSameStream : 2; break;
      case StreamMode::Capture:
        plan.streams[target] = target > 0 && pipes[target - 1] >= 0 ? pipes[target - 1] : kNullStream;
        break;
      case StreamMode::Socket: plan.streams[target] = socket >= 0 ? socket : kNullStream; break;
    }
  }
}

// Descriptors that the children this thread starts keep (inherit_in_children).
thread_local std::vector<int> marked_descriptors;

void pass_marked(Plan& plan) {
  for (int fd : marked_descriptors) plan.passed.push_back(PassedFd{fd, fd});
}

}  // namespace

void inherit_in_children(int fd) { marked_descriptors.push_back(fd); }

void stop_inheriting_in_children(int fd) {
  auto it = std::find(marked_descriptors.begin(), marked_descriptors.end(), fd);
  if (it != marked_descriptors.end()) marked_descriptors.erase(it);
}

std::size_t max_argument_bytes() {
  // Linux takes at most 32 pages for one argument, its closing NUL included.
  const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(page > 0 ? page : 4096) * 32 - 1;
}

std::optional<SystemError> exec_failure_in(std::string_view bytes) {
  int error_number = 0;
  if (bytes.size() != 1 + sizeof error_number || bytes[0] != '\0') return std::nullopt;
  std::memcpy(&error_number, bytes.data() + 1, sizeof error_number);
  return os_error("exec", error_number);
}

SystemResult<SpawnResult> spawn_and_wait(const SpawnOptions& options) {
  SpawnResult result;
  Pipe out_pipe, err_pipe;
  if ((options.stdout_mode == StreamMode::Capture && !out_pipe.open()) ||
      (options.stderr_mode == StreamMode::Capture && !err_pipe.open())) {
    return std::unexpected(os_error("pipe2", errno));
  }
  Plan plan(options);
  pass_marked(plan);
  const int pipes[2] = {out_pipe.write_end, err_pipe.write_end};
  route_streams(plan, options, pipes, -1);
  auto pid = ZELK_TRY(launch(plan));

  out_pipe.close_write();
  err_pipe.close_write();
  if (options.time_limit) {
    const auto deadline = Clock::now() + *options.time_limit;
    const Fd ended(end_descriptor(pid));
    if (drain(out_pipe.read_end, err_pipe.read_end, result.stdout_bytes, result.stderr_bytes, deadline,
              ended.get()) &&
        ended_by(pid, result, deadline, ended.get()))
      return result;
    // Too late: the child's whole group goes, and its pipes are read no more.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    result.timed_out = true;
  } else {
    drain(out_pipe.read_end, err_pipe.read_end, result.stdout_bytes, result.stderr_bytes);
  }
  wait_for(pid, result);
  return result;
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), socket_(std::move(other.socket_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (running()) wait();
    pid_ = std::exchange(other.pid_, -1);
    socket_ = std::move(other.socket_);
  }
  return *this;
}

Child::~Child() {
  if (running()) wait();
}

SpawnResult Child::wait() {
  socket_.reset();
  SpawnResult result;
  if (running()) wait_for(std::exchange(pid_, -1), result);
  return result;
}

SystemResult<Child> start_child(const SpawnOptions& options) {
  bool wants_socket = options.stdin_mode == StreamMode::Socket || options.stdout_mode == StreamMode::Socket ||
                      options.stderr_mode == StreamMode::Socket;
  Fd ours, theirs;
  if (wants_socket) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
      return std::unexpected(os_error("socketpair", errno));
    ours = Fd(sockets[0]);
    theirs = Fd(sockets[1]);
  }
  Plan plan(options);
  pass_marked(plan);
  const int no_pipes[2] = {-1, -1};
  route_streams(plan, options, no_pipes, theirs.get());
  if (options.program.empty() && options.copy_entry && single_threaded()) plan.copy_entry = &options.copy_entry;
  auto pid = ZELK_TRY(launch(plan));
  Child child;
  child.pid_ = pid;
  child.socket_ = std::move(ours);
  return child;
}

SystemResult<> start_detached(const SpawnOptions& options, Fd* report, int report_as) {
  Plan plan(options);
  const int no_pipes[2] = {-1, -1};
  route_streams(plan, options, no_pipes, -1);
  plan.cwd_or_root = true;
  plan.end_with_parent = false;

  // The grandchild reports a failed start through this pipe; a successful
  // exec closes it, so the parent reads end of file. With a report the new
  // process keeps it open (as `report_as`) until it has said how its start
  // went.
  Pipe errors;
  if (!errors.open()) return std::unexpected(os_error("pipe2", errno));
  if (report != nullptr) plan.passed.push_back(PassedFd{errors.write_end, report_as});
  ZELK_TRY(within_fd_cap(plan));

  pid_t child = ::fork();
  if (child < 0) return std::unexpected(os_error("fork", errno));
  if (child == 0) {
    if (::setsid() < 0) {
      report_errno(errors.write_end, errno);
      ::_exit(127);
    }
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      report_errno(errors.write_end, errno);
      ::_exit(127);
    }
    if (grandchild > 0) ::_exit(0);
    become_child(plan, errors.write_end);
  }
  errors.close_write();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (report != nullptr) {
    // A failure of the intermediate child is already in the pipe; a failed
    // exec may follow later: the reader of the report finds both.
    *report = Fd(std::exchange(errors.read_end, -1));
    return {};
  }
  if (auto failed = read_start_failure(errors.read_end)) return std::unexpected(*failed);
  return {};
}

std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& path_value) {
  auto is_file = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  auto is_executable = [](const std::filesystem::path& p) { return ::access(p.c_str(), X_OK) == 0; };
  if (name.find('/') != std::string::npos) {
    if (is_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  // Like a shell: the first executable match wins; when only files without the
  // execute bit match, the first of them is returned so that starting it fails
  // with "permission denied" rather than "not found".
  std::optional<std::filesystem::path> not_executable;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::filesystem::path dir(path_value.substr(start, end - start));
    start = end + 1;
    // Empty and relative entries would name the current folder (a cloned
    // repository, say): only absolute folders are searched.
    if (!dir.is_absolute()) continue;
    std::filesystem::path candidate = dir / name;
    if (is_file(candidate)) {
      if (is_executable(candidate)) return candidate;
      if (!not_executable) not_executable = candidate;
    }
  }
  return not_executable;
}

std::string process_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "";
}

}  // namespace zelk::platform
