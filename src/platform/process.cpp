#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelk::platform {

namespace {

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

using Clock = std::chrono::steady_clock;

// Milliseconds to wait in poll until the deadline (-1: no deadline).
int poll_wait(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1'000'000));
}

// Reads both pipes until both are closed; false when the deadline came first.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err, const std::optional<Clock::time_point>& deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  char buffer[65536];
  while (open_count > 0) {
    if (deadline && Clock::now() >= *deadline) return false;
    int ready = ::poll(fds, 2, poll_wait(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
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

// Waits for the child; false when the deadline came first.
bool reap(pid_t pid, int& status, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    pid_t done = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;
    if (done == 0) {
      if (Clock::now() >= *deadline) return false;
      ::poll(nullptr, 0, 10);
    }
  }
}

}  // namespace

std::optional<SpawnFailure> spawn_and_wait(const SpawnOptions& options, SpawnResult& result) {
  result = SpawnResult{};
  Pipe out_pipe, err_pipe;
  if ((options.stdout_mode == StreamMode::Capture && !out_pipe.open()) ||
      (options.stderr_mode == StreamMode::Capture && !err_pipe.open())) {
    int e = errno;
    return SpawnFailure{e, std::strerror(e)};
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets default signal handling (SIGPIPE above all) and an empty mask.
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A group of its own, so that what it starts can be ended with it.
  if (options.time_limit) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  auto route = [&](int target, StreamMode mode, int pipe_write) {
    switch (mode) {
      case StreamMode::Null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StreamMode::Capture:
        posix_spawn_file_actions_adddup2(&actions, pipe_write, target);
        break;
      case StreamMode::ToStderr:
        posix_spawn_file_actions_adddup2(&actions, 2, target);
        break;
      case StreamMode::Inherit:
        break;
    }
  };
  route(0, options.stdin_mode == StreamMode::Capture ? StreamMode::Null : options.stdin_mode, -1);
  route(1, options.stdout_mode, out_pipe.write_end);
  route(2, options.stderr_mode, err_pipe.write_end);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> argv_texts = options.args;
  if (argv_texts.empty()) argv_texts.push_back(options.program.string());
  auto argv = c_strings(argv_texts);
  auto env_texts = child_environment(options.env_overrides);
  auto envp = c_strings(env_texts);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return SpawnFailure{rc, std::strerror(rc)};

  out_pipe.close_write();
  err_pipe.close_write();
  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = Clock::now() + *options.time_limit;
  int status = 0;
  if (!drain(out_pipe.read_end, err_pipe.read_end, result.stdout_bytes, result.stderr_bytes, deadline) ||
      !reap(pid, status, deadline)) {
    // Too late: the child's whole group goes, and its pipes are no longer read.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap(pid, status, std::nullopt);
    result.timed_out = true;
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return std::nullopt;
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
