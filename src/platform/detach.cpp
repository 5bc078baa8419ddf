#include "platform/detach.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelk::platform {

namespace {
constexpr const char* kSelf = "/proc/self/exe";
}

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
                                          const std::vector<std::pair<std::string, std::string>>& env_overrides) {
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
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_texts = args;
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec), so the parent reads end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::strerror(errno);

  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::strerror(e);
  }
  if (child == 0) {
    ::close(report[0]);
    if (::setsid() < 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    if (grandchild > 0) ::_exit(0);
    int e = 0;
    int keep = report[1];
    if (keep <= 2) keep = ::fcntl(keep, F_DUPFD_CLOEXEC, 3);
    if (::chdir(cwd.c_str()) != 0) (void)!::chdir("/");
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
    ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(kSelf, argv.data(), envp.data());
    e = errno;
    (void)!::write(keep, &e, sizeof e);
    ::_exit(127);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int reported = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &reported, sizeof reported);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof reported)) return std::strerror(reported);
  return std::nullopt;
}

}  // namespace zelk::platform
