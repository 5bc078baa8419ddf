#include "platform/detach.hpp"

#include "platform/system.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelk::platform {

namespace {
constexpr const char* kSelf = "/proc/self/exe";
constexpr const char* kReportVariable = "ZELK_START_REPORT_FD";
constexpr int kReportFd = 3;

// A failure before exec goes through the pipe as a zero byte and the errno.
void report_errno(int fd, int error_number) {
  char bytes[1 + sizeof error_number] = {0};
  std::memcpy(bytes + 1, &error_number, sizeof error_number);
  (void)!::write(fd, bytes, sizeof bytes);
}

std::optional<std::string> exec_failure(const std::string& bytes) {
  int error_number = 0;
  if (bytes.size() != 1 + sizeof error_number || bytes[0] != '\0') return std::nullopt;
  std::memcpy(&error_number, bytes.data() + 1, sizeof error_number);
  return std::strerror(error_number);
}
}  // namespace

std::optional<std::string> self_exe_path() {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink(kSelf, buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::uint64_t self_exe_mtime() {
  // The running image itself (not whatever file now has its path), so a
  // daemon whose executable was replaced reports the build it runs.
  struct stat st{};
  if (::stat(kSelf, &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::string temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> spawn_detached(const std::vector<std::string>& args, const std::string& cwd,
                                          const std::vector<std::pair<std::string, std::string>>& env_overrides,
                                          Fd* report) {
  // Everything the children need is built before the fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env_texts;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : env_overrides)
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') replaced = true;
    if (!replaced) env_texts.emplace_back(entry);
  }
  for (const auto& [name, value] : env_overrides) env_texts.push_back(name + "=" + value);
  if (report != nullptr) env_texts.push_back(std::string(kReportVariable) + "=" + std::to_string(kReportFd));
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_texts = args;
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec), so the parent reads end of file. With a report
  // the new process keeps it open until it has said how its start went.
  bool keep_report = report != nullptr;
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::strerror(errno);

  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    return std::strerror(e);
  }
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (::setsid() < 0) {
      report_errno(pipe_ends[1], errno);
      ::_exit(127);
    }
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      report_errno(pipe_ends[1], errno);
      ::_exit(127);
    }
    if (grandchild > 0) ::_exit(0);
    int keep = pipe_ends[1];
    if (keep <= 2) keep = ::fcntl(keep, F_DUPFD_CLOEXEC, 3);
    if (::chdir(cwd.c_str()) != 0) (void)!::chdir("/");
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    if (keep_report) {
      // Descriptor 3, left open across exec (dup2 clears close-on-exec).
      if (keep != kReportFd) {
        ::dup2(keep, kReportFd);
        keep = kReportFd;
      } else {
        ::fcntl(keep, F_SETFD, 0);
      }
      ::close_range(kReportFd + 1, ~0U, 0);
    } else {
      if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
      ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
    }
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(kSelf, argv.data(), envp.data());
    report_errno(keep, errno);
    ::_exit(127);
  }

  ::close(pipe_ends[1]);
  Fd reading(pipe_ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (keep_report) {
    // A failure of the intermediate child is already in the pipe; a failed
    // exec may follow later: the reader of the report finds both.
    *report = std::move(reading);
    return std::nullopt;
  }
  std::string error_text;
  auto bytes = read_all(reading.get(), error_text);
  if (!bytes) return error_text;
  return exec_failure(*bytes);
}

StartReport read_start_report(const Fd& report, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string bytes;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return StartReport{StartReport::Kind::timed_out, {}};
    pollfd ready{report.get(), POLLIN, 0};
    int rc = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return StartReport{StartReport::Kind::closed, {}};
    if (rc == 0) continue;
    char buffer[4096];
    ssize_t n = ::read(report.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (bytes.empty()) return StartReport{StartReport::Kind::closed, {}};
    if (auto failed = exec_failure(bytes)) return StartReport{StartReport::Kind::exec_failed, *failed};
    return StartReport{StartReport::Kind::said, std::move(bytes)};
  }
}

Fd take_start_report() {
  const char* value = std::getenv(kReportVariable);
  if (value == nullptr) return Fd();
  bool named = std::string_view(value) == std::to_string(kReportFd);
  ::unsetenv(kReportVariable);
  struct stat st{};
  if (!named || ::fstat(kReportFd, &st) != 0 || !S_ISFIFO(st.st_mode)) return Fd();
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  return Fd(kReportFd);
}

bool is_daemon_process(std::uint32_t pid) {
  std::string error_text;
  auto bytes = read_file("/proc/" + std::to_string(pid) + "/cmdline", error_text);
  if (!bytes) return false;
  std::vector<std::string_view> args;
  std::string_view rest(*bytes);
  while (!rest.empty()) {
    auto end = rest.find('\0');
    args.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "daemon" && args[i + 1] == "run") return true;
  return false;
}

bool kill_process(std::uint32_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }

}  // namespace zelk::platform
