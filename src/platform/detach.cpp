/*
 * Starts the running executable again as a detached process and talks to it on Linux. The parent
 * calls spawn_detached with a report and then read_start_report, while the started process calls
 * take_start_report to get the writing end of that pipe back as descriptor 3. The executable's
 * path and build time come from /proc/self/exe, and a daemon is recognised by pid from its command
 * line in /proc.
 */
#include "platform/detach.hpp"

#include "platform/process.hpp"
#include "platform/system.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::platform {

namespace {
constexpr const char* kSelf = "/proc/self/exe";
constexpr const char* kReportVariable = "ZELK_START_REPORT_FD";
constexpr int kReportFd = 3;

}  // namespace

SystemResult<std::string> self_exe_path() {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink(kSelf, buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(os_error("readlink", errno));
  // readlink neither terminates nor reports truncation, so a link that fills the whole buffer may
  // have been cut and is treated as too long.
  if (n == 0 || static_cast<std::size_t>(n) >= buffer.size())
    return std::unexpected(os_error("readlink", ENAMETOOLONG));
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
  // A relative or empty TMPDIR is ignored.
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

SystemResult<> spawn_detached(const std::vector<std::string>& args, const std::string& cwd,
                             const std::vector<std::pair<std::string, std::string>>& env_overrides, Fd* report) {
  SpawnOptions options;
  options.args = args;
  options.cwd = cwd;
  options.env_overrides = env_overrides;
  // The variable names descriptor 3, the descriptor that start_detached is given for the writing
  // end.
  if (report != nullptr) options.env_overrides.emplace_back(kReportVariable, std::to_string(kReportFd));
  options.stdin_mode = options.stdout_mode = options.stderr_mode = StreamMode::Null;
  return start_detached(options, report, kReportFd);
}

StartReport read_start_report(const Fd& report, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string bytes;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline is checked on every pass, so interruptions and a stream of partial reads cannot
    // stretch the wait past `limit`.
    if (left.count() <= 0) return StartReport{StartReport::Kind::timed_out, {}};
    pollfd ready{report.get(), POLLIN, 0};
    int rc = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return StartReport{StartReport::Kind::closed, {}};
    // poll timed out; the next pass finds the deadline passed.
    if (rc == 0) continue;
    char buffer[4096];
    ssize_t n = ::read(report.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // Reached at end of file, and also on a read error other than EINTR. Nothing read means
    // closed; otherwise the bytes are first checked for an exec failure before being taken as what
    // the process said.
    if (bytes.empty()) return StartReport{StartReport::Kind::closed, {}};
    if (auto failed = exec_failure_in(bytes))
      return StartReport{StartReport::Kind::exec_failed, std::move(failed->message)};
    return StartReport{StartReport::Kind::said, std::move(bytes)};
  }
}

Fd take_start_report() {
  const char* value = std::getenv(kReportVariable);
  if (value == nullptr) return Fd();
  // Only the value "3" is accepted, but the variable is removed either way, so no process started
  // from here inherits it.
  bool named = std::string_view(value) == std::to_string(kReportFd);
  ::unsetenv(kReportVariable);
  struct stat st{};
  // Descriptor 3 must be a pipe, so an unrelated descriptor 3 is never taken for the report.
  if (!named || ::fstat(kReportFd, &st) != 0 || !S_ISFIFO(st.st_mode)) return Fd();
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  return Fd(kReportFd);
}

bool is_daemon_process(std::uint32_t pid) {
  auto bytes = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!bytes) return false;
  std::vector<std::string_view> args;
  std::string_view rest(*bytes);
  // The arguments are separated by NUL bytes: "zelk\0daemon\0run\0" gives zelk, daemon, run, and
  // the final NUL leaves nothing after it.
  while (!rest.empty()) {
    auto end = rest.find('\0');
    args.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Starts at 1 to skip the program name.
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "daemon" && args[i + 1] == "run") return true;
  return false;
}

SystemResult<> kill_process(std::uint32_t pid) {
  // 0 would signal this process's whole group.
  if (pid == 0) return std::unexpected(os_error("kill", ESRCH));
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return std::unexpected(os_error("kill", errno));
  return {};
}

}  // namespace zelk::platform
