/*
 * Decides colour once per standard stream, reads the window size, and puts a terminal into raw
 * mode with several ways back. RawMode::enter saves the settings in g_saved and records the
 * descriptor in g_raw_fd. The destructor, an atexit hook and the handlers from clean_up_on_signals
 * can each restore them, and the atomic exchange lets only the first one act.
 */
#include "platform/terminal.hpp"

#include "platform/files.hpp"
#include "platform/system.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace zelk::platform {

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

namespace {

bool decide_color(int fd) {
  return color_rule(is_terminal(fd), process_env("TERM"), process_env("CLICOLOR"), process_env("CLICOLOR_FORCE"));
}

// The terminal settings to restore when a signal ends the process in raw mode.
std::atomic<int> g_raw_fd{-1};
// g_saved is written before g_raw_fd is stored, so a handler that sees a descriptor also finds its
// settings.
struct termios g_saved {};
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_now() {
  int fd = g_raw_fd.exchange(-1);
  if (fd < 0) return;
  ::tcsetattr(fd, TCSAFLUSH, &g_saved);
  // sizeof counts the terminating zero, hence the minus one when writing.
  static const char kShowCursor[] = "\x1b[?25h";
  [[maybe_unused]] auto n = ::write(fd, kShowCursor, sizeof kShowCursor - 1);
}

void on_signal(int sig) {
  restore_now();
  remove_unfinished_copies();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void restore_at_exit() { restore_now(); }

}  // namespace

bool color_rule(bool is_tty, const std::optional<std::string>& term, const std::optional<std::string>& clicolor,
                const std::optional<std::string>& clicolor_force) {
  if (is_tty && term.value_or("") != "dumb" && clicolor.value_or("") != "0") return true;
  return clicolor_force.has_value() && *clicolor_force != "0";
}

bool color_supported(int fd) {
  // Each answer is fixed on the first call. Any fd other than 2 gets stdout's answer, so fd 5
  // answers as fd 1 would.
  static const bool out = decide_color(1);
  static const bool err = decide_color(2);
  return fd == 2 ? err : out;
}

std::optional<TerminalSize> terminal_size(int fd) {
  struct winsize ws {};
  // A row count of zero is reported as no size at all.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return std::nullopt;
  return TerminalSize{ws.ws_row, ws.ws_col};
}

void clean_up_on_signals() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) {
    struct sigaction previous {};
    // A signal the process was started with ignored stays ignored.
    if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

SystemResult<RawMode> RawMode::enter(int fd) {
  struct termios current {};
  if (::tcgetattr(fd, &current) != 0) return std::unexpected(os_error("tcgetattr", errno));
  g_saved = current;
  static std::once_flag at_exit_once;
  // The exit hook is registered once, however often raw mode is entered.
  std::call_once(at_exit_once, [] { std::atexit(restore_at_exit); });
  g_raw_fd.store(fd);

  struct termios raw = current;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cflag |= CS8;
  // With VMIN 1 and VTIME 0, a read returns as soon as one byte arrives.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    const int error = errno;
    // Clearing the descriptor keeps later hooks from rewriting settings that were never changed.
    g_raw_fd.store(-1);
    return std::unexpected(os_error("tcsetattr", error));
  }
  return RawMode(fd);
}

RawMode::RawMode(RawMode&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawMode::~RawMode() {
  if (fd_ < 0) return;
  // Gets -1 when a signal or exit already restored the terminal, so the settings are not written
  // twice.
  if (g_raw_fd.exchange(-1) >= 0) ::tcsetattr(fd_, TCSAFLUSH, &g_saved);
}

}  // namespace zelk::platform
