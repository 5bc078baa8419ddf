/*
 * Tests app-level helpers: environment switches, the picker that cannot prompt, reading a body
 * from standard input, the browser opener, and the interactive picker on a real pseudo-terminal.
 * The standard input tests swap descriptor 0 for a pipe or a temporary file and restore it after
 * the call. The picker tests fork the `ZELK_PICKER_PROBE` program on a pty slave and type key
 * sequences into the master. They then check what the program draws, the "chose:" or "error:" line
 * it prints, and whether it left the terminal in cooked mode.
 */
#include "app.hpp"
#include "unicode.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace zelk {
namespace {

TEST(AppTest, EnvironmentSwitches) {
  EnvMap env{{"A", ""}, {"B", "0"}, {"C", "yes"}};
  // A set variable counts as on unless it is exactly "0", so even the empty string switches it on;
  // an unset one is off.
  EXPECT_TRUE(env_switch_on(env, "A"));
  EXPECT_FALSE(env_switch_on(env, "B"));
  EXPECT_TRUE(env_switch_on(env, "C"));
  EXPECT_FALSE(env_switch_on(env, "D"));
  EXPECT_EQ(env_get(env, "B"), "0");
  EXPECT_EQ(env_get(env, "D"), std::nullopt);
}

TEST(AppTest, PickerWithoutPromptingListsTheChoices) {
  // `pick_one(false)` gives a picker that never asks. It fails with a user error whose hints are
  // the caller's hint, the list of choices and a note that no terminal is present.
  auto picked = pick_one(false)("Which team?", {"Alpha", "Beta"}, "Pass --team.");
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().kind, ErrorKind::user);
  EXPECT_EQ(picked.error().message, "Which team?");
  EXPECT_EQ(picked.error().hints, (std::vector<std::string>{"Pass --team.", "Available: Alpha, Beta",
                                                            "(No terminal, so zelk cannot ask.)"}));
  auto empty = pick_one(false)("Which team?", {}, "h");
  // With no choices the list hint is still given, with nothing after "Available: ".
  EXPECT_EQ(empty.error().hints.at(1), "Available: ");
  // The question is kept as asked; the error's rendering keeps it on one line.
  EXPECT_EQ(pick_one(false)("Which team in \"P\nError: x\"?", {"a"}, "h").error().message,
            "Which team in \"P\nError: x\"?");
}

// Replaces standard input with a pipe holding `bytes` for the length of a call.
template <class F>
auto with_stdin(const std::string& bytes, F call) {
  // The whole input is written before the call; nothing reads meanwhile, so the bytes must fit in
  // the pipe's buffer or the write would block.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The write end is closed, so the reader meets end of input right after the bytes.
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  // The original standard input is duplicated first so that it can be put back after the call.
  int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  auto result = call();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return result;
}

TEST(AppTest, ReadStdinText) {
  struct Case {
    std::string input;
    std::optional<std::string> text;
  };
  // CRLF becomes LF and trailing blank lines are dropped, but trailing spaces on the last line and
  // a lone CR are kept. A bad byte becomes U+FFFD. Input of only line breaks counts as empty.
  const Case cases[] = {
      {"one\r\ntwo\r\n\r\n", "one\ntwo"},
      {"  keep blanks \n\n\n", "  keep blanks "},
      {"lone\rcr\n", "lone\rcr"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"\n\r\n\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = with_stdin(c.input, [] { return read_stdin_text("body"); });
    if (c.text) {
      EXPECT_EQ(read, *c.text);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, "No body given — stdin was empty.");
      EXPECT_EQ(read.error().hints, std::vector<std::string>{"Pipe it in, e.g. … - <<'EOF'"});
    }
  }
  // The refused variant reports the same kind of message without reading anything.
  EXPECT_EQ(read_stdin_refused("body").error().message, "No body given — pass it as a param.");
}

// Standard input is read up to the limit of a body file, 100 MiB; a longer
// input is refused as a body file is, without reading on.
TEST(AppTest, ReadStdinTextStopsAtTheBodyLimit) {
  char name[] = "/tmp/zelk-stdin-XXXXXX";
  // The temporary file is unlinked at once; it lives on through the open descriptor.
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  // The file is made one byte longer than the limit without writing any data.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxBodyFileBytes) + 1), 0);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fd, STDIN_FILENO);
  auto read = read_stdin_text("body");
  const off_t position = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(fd);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), make_error(ErrorKind::user, "Could not read the body: it is larger than the limit of 100 MiB"));
  // The read offset may pass the limit by at most 64 KiB, so the reader stopped near the limit.
  EXPECT_LE(position, static_cast<off_t>(kMaxBodyFileBytes) + (1 << 16));
}

TEST(AppTest, BrowserOpensOnlyWebAddresses) {
  // Non-web schemes, an option-like word and the empty string are each refused with an external
  // error.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "--help", ""}) {
    auto opened = open_in_browser(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error().kind, ErrorKind::external);
    EXPECT_TRUE(opened.error().message.starts_with("Could not open the browser: "));
  }
}

// Runs the picker probe on a pseudo-terminal and talks to it like a person.
class PickerTerminal {
 public:
  explicit PickerTerminal(std::vector<std::string> items) {
    struct winsize size {};
    size.ws_row = 6;  // four items a page
    size.ws_col = 60;
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    // The child becomes a session leader with the pty slave as its controlling terminal and all
    // three standard streams, then runs the probe with the items as arguments; 127 is its exit
    // code if exec fails.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      std::vector<char*> argv{const_cast<char*>(ZELK_PICKER_PROBE)};
      for (auto& item : items) argv.push_back(item.data());
      argv.push_back(nullptr);
      ::execv(ZELK_PICKER_PROBE, argv.data());
      ::_exit(127);
    }
  }
  // Only a child that has not been reaped is killed; `wait_exit` sets `pid_` to -1 for that
  // reason.
  ~PickerTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
  }

  // Reads what the program draws until `marker` shows up or 5 s pass.
  bool wait_for(const std::string& marker) {
    // Up to 100 polls of 50 ms each; all output is kept in `screen_`, so a marker drawn earlier is
    // still found.
    for (int i = 0; i < 100 && screen_.find(marker) == std::string::npos; ++i) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buffer[4096];
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) screen_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return screen_.find(marker) != std::string::npos;
  }
  void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // The slave's modes are read: canonical input and echo both on means the picker restored the
  // terminal.
  bool cooked() const {
    struct termios t {};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
  }
  const std::string& screen() const { return screen_; }
  pid_t pid() const { return pid_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

TEST(PickerTerminalTest, ArrowsAndEnterChoose) {
  PickerTerminal term({"alpha", "beta", "gamma"});
  ASSERT_TRUE(term.wait_for("Pick a team:"));
  term.type("\r");       // nothing highlighted yet: Enter does nothing
  term.type("q\x1b");    // neither quits
  term.type("\x1b[B");   // alpha
  term.type("\x1b[B");   // beta
  term.type("\x1b[B");   // gamma
  term.type("\x1b[B");   // wraps to alpha
  term.type("\x1b[A");   // wraps back to gamma
  term.type("k");        // beta
  term.type("\r");
  // The prefix is awaited first so the full line check sees the whole result line.
  ASSERT_TRUE(term.wait_for("cooked="));
  EXPECT_TRUE(term.wait_for("chose:beta cooked=1"));
  EXPECT_NE(term.screen().find("Pick a team: beta"), std::string::npos);
  // The last show-cursor sequence comes after the last hide-cursor one, so the cursor ends up
  // visible.
  EXPECT_GT(term.screen().rfind("\x1b[?25h"), term.screen().rfind("\x1b[?25l"));
}

TEST(PickerTerminalTest, PagesTurnWithLeftAndRight) {
  PickerTerminal term({"a1", "a2", "a3", "a4", "b1", "b2"});
  ASSERT_TRUE(term.wait_for("a4"));
  // Six rows leave room for four items, so the second page is not drawn yet.
  EXPECT_EQ(term.screen().find("b1"), std::string::npos);
  term.type("l");  // next page, its first item highlighted
  ASSERT_TRUE(term.wait_for("> b1"));
  term.type("\x1b[C");  // wraps to the first page
  ASSERT_TRUE(term.wait_for("> a1"));
  term.type(" ");
  EXPECT_TRUE(term.wait_for("chose:a1 cooked=1"));
}

// The lines drawn so far, without the picker's own control sequences.
std::vector<std::string> drawn_lines(std::string screen) {
  // Each CSI sequence is cut up to the first final letter from the set; with no such letter, the
  // rest of the screen goes.
  for (std::size_t at = screen.find("\x1b["); at != std::string::npos; at = screen.find("\x1b[", at)) {
    std::size_t end = screen.find_first_of("ABCDHJKhlm", at + 2);
    screen.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  std::vector<std::string> lines;
  // Lines split on LF with every CR removed; a trailing piece without LF is kept as the last line.
  for (std::size_t start = 0; start < screen.size();) {
    std::size_t end = screen.find('\n', start);
    std::string line = screen.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::erase(line, '\r');
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(PickerTerminalTest, WideItemsFitTheWidthAndHostileItemsAreShownSafe) {
  std::string wide;
  // Each of these characters is three bytes in UTF-8 and two columns wide.
  for (int i = 0; i < 50; ++i) wide += "語";  // 100 columns on a 60-column terminal
  const std::string hostile = "evil\x1b]0;pwned\a\u009b2J\u202e";
  PickerTerminal term({wide, hostile, "last"});
  ASSERT_TRUE(term.wait_for("last"));
  for (const auto& line : drawn_lines(term.screen())) EXPECT_LT(display_width(line), 60u) << line;
  // 28 characters take 56 of the 57 columns an item may use.
  EXPECT_NE(term.screen().find("  " + wide.substr(0, 28 * 3) + "\r"), std::string::npos);
  EXPECT_NE(term.screen().find("  evil\\u001b]0;pwned\\u0007\\u009b2J\\u202e\r"), std::string::npos);
  EXPECT_EQ(term.screen().find("\x1b]"), std::string::npos);
  EXPECT_EQ(term.screen().find("\u009b"), std::string::npos);

  // "j" highlights the first item from nothing highlighted, and the whole wide name is chosen, not
  // its cut display.
  term.type("j\r");
  ASSERT_TRUE(term.wait_for("cooked="));
  EXPECT_TRUE(term.wait_for("chose:" + wide + " cooked=1"));
  EXPECT_NE(term.screen().find("Pick a team: " + wide), std::string::npos);
}

TEST(PickerTerminalTest, CtrlCCancelsAndRestoresTheTerminal) {
  PickerTerminal term({"alpha", "beta"});
  ASSERT_TRUE(term.wait_for("beta"));
  // The Ctrl-C byte arrives as input in raw mode, and the picker ends with "Cancelled." after
  // restoring cooked mode.
  term.type("\x1b[B\x03");
  EXPECT_TRUE(term.wait_for("error:Cancelled. cooked=1"));
}

TEST(PickerTerminalTest, TerminationSignalRestoresTheTerminal) {
  PickerTerminal term({"alpha", "beta"});
  ASSERT_TRUE(term.wait_for("beta"));
  // While the picker is shown the terminal is raw; after SIGTERM kills it, the modes and the
  // cursor are back.
  EXPECT_FALSE(term.cooked());
  ::kill(term.pid(), SIGTERM);
  int status = term.wait_exit();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(term.cooked());
  EXPECT_TRUE(term.wait_for("\x1b[?25h"));
}

}  // namespace
}  // namespace zelk
