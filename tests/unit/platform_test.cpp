#include "platform/detach.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/stdio.hpp"
#include "platform/system.hpp"
#include "platform/terminal.hpp"
#include "platform/unix_socket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace zelk::platform {
namespace {

namespace fs = std::filesystem;

class FindOnPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zelk-path-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path tool(const std::string& dir, bool executable) {
    fs::path p = root_ / dir / "tool";
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }
  fs::path root_;
};

TEST_F(FindOnPathTest, ExecutableFirstThenAFileWithoutTheBit) {
  std::string path = (root_ / "a").string() + ":" + (root_ / "b").string();
  EXPECT_EQ(find_on_path("tool", path), std::nullopt);
  fs::path plain = tool("a", false);
  EXPECT_EQ(find_on_path("tool", path), plain);
  fs::path runnable = tool("b", true);
  EXPECT_EQ(find_on_path("tool", path), runnable);
}

TEST_F(FindOnPathTest, EmptyAndRelativeEntriesAreNotSearched) {
  tool("a", true);
  fs::path saved = fs::current_path();
  fs::current_path(root_ / "a");
  EXPECT_EQ(find_on_path("tool", ""), std::nullopt);
  EXPECT_EQ(find_on_path("tool", ":."), std::nullopt);
  EXPECT_EQ(find_on_path("tool", "a:../a"), std::nullopt);
  fs::current_path(saved);
}

TEST(SpawnTest, CapturesBothStreamsAndTheExitCode) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"sh", "-c", "printf out; printf err >&2; pwd >&2; exit 3"};
  options.cwd = "/tmp";
  auto result = spawn_and_wait(options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->stdout_bytes, "out");
  EXPECT_EQ(result->stderr_bytes, "err/tmp\n");

  options.program = "/nonexistent/tool";
  auto failure = spawn_and_wait(options);
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error().error_number, ENOENT);
}

// A lock shared with children lasts until the last of them ends, though its
// holder lets go first; the spawns of another thread do not get it. A lock
// that cannot be made is not "busy".
TEST(FileLockConcurrencyTest, SharedWithChildrenOfItsThreadOnly) {
  const fs::path dir = fs::temp_directory_path() / ("zelk-lock-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "the.lock";
  const fs::path done = dir / "done";
  using std::chrono::milliseconds;

  auto start_in_background = [&](const std::string& script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"sh", "-c", "(" + script + ") >/dev/null 2>&1 &"};
    ASSERT_TRUE(spawn_and_wait(options).has_value());
  };
  {
    auto lock = FileLock::take(path, milliseconds(1000));
    ASSERT_TRUE(lock);
    lock->share_with_children();
    // Another thread's child does not get the lock.
    std::string others_files;
    std::thread other([&] {
      SpawnOptions options;
      options.program = "/bin/sh";
      options.args = {"sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done"};
      if (auto result = spawn_and_wait(options)) others_files = result->stdout_bytes;
    });
    other.join();
    EXPECT_NE(others_files.find("/dev/null"), std::string::npos) << others_files;
    EXPECT_EQ(others_files.find(path.string()), std::string::npos) << others_files;
    start_in_background("sleep 0.5; touch '" + done.string() + "'");
  }
  auto early = FileLock::take(path, milliseconds(50));
  EXPECT_FALSE(early);
  EXPECT_TRUE(!early && lock_busy(early.error()));
  EXPECT_FALSE(fs::exists(done));
  auto later = FileLock::take(path, milliseconds(10000));
  EXPECT_TRUE(later) << (later ? "" : later.error().message);
  EXPECT_TRUE(fs::exists(done));

  fs::create_directories(dir / "a-folder");
  auto cannot = FileLock::take(dir / "a-folder", milliseconds(50));
  EXPECT_FALSE(cannot);
  EXPECT_FALSE(!cannot && lock_busy(cannot.error()));
  EXPECT_EQ(cannot ? "" : cannot.error().message, "Is a directory");
  fs::remove_all(dir);
}

// The holders of a lock are the processes with the open file that took it:
// this one, then a child given it after this one let go, as a git started by
// a killed zelk keeps it. Another open of the file, as a waiter has, is none.
TEST(FileLockHoldersTest, NamesTheProcessesThatHoldIt) {
  const fs::path dir = fs::temp_directory_path() / ("zelk-holders-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "the.lock";
  EXPECT_TRUE(lock_holders(path).empty());
  std::optional<FileLock> lock;
  {
    auto taken = FileLock::take(path, std::chrono::milliseconds(1000));
    ASSERT_TRUE(taken);
    lock.emplace(std::move(*taken));
  }
  const int waiter = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(waiter, 0);
  auto holders = lock_holders(path);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, ::getpid());

  lock->share_with_children();
  SpawnOptions options;
  options.program = "/bin/cat";
  options.args = {"cat"};
  options.stdin_mode = StreamMode::Socket;
  options.stdout_mode = StreamMode::Null;
  options.stderr_mode = StreamMode::Null;
  auto child = start_child(options);
  ASSERT_TRUE(child);
  lock.reset();
  holders = lock_holders(path);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_NE(holders[0].pid, ::getpid());
  EXPECT_EQ(holders[0].name, "cat");

  child->wait();
  EXPECT_TRUE(lock_holders(path).empty());
  ::close(waiter);
  fs::remove_all(dir);
}

// A folder opens, or fails with why: nothing there is told apart from other
// failures, and a child reached through a symbolic link is refused.
TEST(FolderTest, OpenAndChildOutcomes) {
  const fs::path dir = fs::temp_directory_path() / ("zelk-folder-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "file") << "bytes";
  fs::create_directory_symlink(dir / "sub", dir / "link");

  auto top = Folder::open(dir);
  ASSERT_TRUE(top) << top.error().message;
  EXPECT_TRUE(Folder::open(dir / "link"));  // links on the way to an opened path are followed
  auto missing = Folder::open(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing());

  struct Case {
    std::string name;
    bool create;
    std::string failure;  // empty: opened
    bool missing;
  };
  const Case cases[] = {
      {"sub", false, "", false},
      {"none", false, std::strerror(ENOENT), true},
      {"file", false, std::strerror(ENOTDIR), false},
      {"link", false, "it is a symbolic link", false},
      {"link", true, "it is a symbolic link", false},
      {"made", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.create ? " (create)" : ""));
    auto child = top->child(c.name, c.create);
    EXPECT_EQ(child ? "" : child.error().message, c.failure);
    EXPECT_EQ(!child && child.error().missing(), c.missing);
  }
  EXPECT_TRUE(fs::is_directory(dir / "made"));

  // What is at a name: a missing one is an answer, not a failure.
  auto sub = top->child("sub", false);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->replace("written", "text"));
  EXPECT_EQ(sub->read("written", 100), "text");
  for (auto [name, kind] : {std::pair{"sub", Entry::Kind::folder}, {"file", Entry::Kind::file},
                            {"link", Entry::Kind::link}, {"none", Entry::Kind::missing}}) {
    auto entry = top->entry(name);
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(entry->kind, kind) << name;
  }
  fs::remove_all(dir);
}

// A staged copy lies beside the file until it is put in place; it is removed
// when dropped, and when a termination signal ends the process first.
TEST(FolderTest, StagedCopyNeverOutlivesTheWrite) {
  const fs::path dir = fs::temp_directory_path() / ("zelk-staged-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "old";
  auto folder = Folder::open(dir);
  ASSERT_TRUE(folder);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  };
  const std::vector<std::string> only_the_file{"file"};

  {
    auto staged = folder->stage("file", "dropped");
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(names().size(), 2u);
  }
  EXPECT_EQ(names(), only_the_file);
  EXPECT_EQ(folder->read("file", 100), "old");

  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      clean_up_on_signals();
      auto staged = folder->stage("file", "interrupted");
      if (!staged || std::distance(fs::directory_iterator(dir), fs::directory_iterator()) != 2) ::_exit(3);
      ::raise(sig);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(names(), only_the_file);
  }

  auto staged = folder->stage("file", "new");
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(names(), only_the_file);
  EXPECT_EQ(folder->read("file", 100), "new");
  fs::remove_all(dir);
}

// Any file but a folder is read, a pipe or a device to its end within the
// limit; a named pipe that no writer opens within the wait is refused.
TEST(ReadFileOrStreamTest, PipesAndDevicesAreReadWithinTheLimit) {
  const fs::path dir = fs::temp_directory_path() / ("zelk-stream-" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file") << "regular";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto message = [](const ReadResult& read) {
    return read ? "read: " + *read : read.error().too_big ? "too big" : read.error().error.message;
  };
  // An unnamed pipe, as /dev/stdin or `<(...)` give one: what was written, or nothing at all.
  auto unnamed = [](std::string bytes) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(ends[1]);
    return ends[0];
  };
  const int written = unnamed("piped"), empty = unnamed("");
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "file", "read: regular"},
      {"/proc/self/fd/" + std::to_string(written), "read: piped"},
      {"/proc/self/fd/" + std::to_string(empty), "read: "},
      {"/dev/null", "read: "},
      {"/dev/zero", "too big"},
      {dir / "fifo", "no process writes to it"},
      {dir / "folder", std::strerror(EISDIR)},
      {dir / "none", std::strerror(ENOENT)},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(message(read_file_or_stream(path, 1000, std::chrono::milliseconds(50))), expected) << path;
  ::close(written);
  ::close(empty);

  // A writer that holds the named pipe open is waited for, to its end.
  const int keep = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open((dir / "fifo").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  std::thread late([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(::write(writer, "late", 4), 4);
    ::close(writer);
  });
  EXPECT_EQ(message(read_file_or_stream(dir / "fifo", 1000, std::chrono::milliseconds(50))), "read: late");
  late.join();
  ::close(keep);
  fs::remove_all(dir);
}

// A named pipe opened before its writer: the writer is waited for, up to the
// wait given, and then read to its end; a writer that writes nothing gives the
// empty text, and one that never comes the error, once the wait is over.
TEST(ReadFileOrStreamTest, ANamedPipeWaitsForItsWriter) {
  using std::chrono::milliseconds;
  const fs::path fifo = fs::temp_directory_path() / ("zelk-late-" + std::to_string(::getpid()));
  struct Case {
    std::optional<milliseconds> writer_after;  // none: no writer ever
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {milliseconds(300), "late writer", "read: late writer"},
      {milliseconds(500), "", "read: "},
      {std::nullopt, "", "no process writes to it"},
  };
  const milliseconds wait(1500);
  for (const auto& c : cases) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
      if (!c.writer_after) return;
      std::this_thread::sleep_for(*c.writer_after);
      // Without blocking: a reader that gave up already is a failure, not a hang.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
      ::close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    auto read = read_file_or_stream(fifo, 1000, wait);
    const auto took = std::chrono::steady_clock::now() - start;
    writer.join();
    EXPECT_EQ(read ? "read: " + *read : read.error().error.message, c.expected) << c.expected;
    if (c.writer_after) {
      EXPECT_LT(took, wait) << c.expected;
    } else {
      EXPECT_GE(took, wait);
      EXPECT_LT(took, wait + milliseconds(1000));
    }
    fs::remove(fifo);
  }
}

// A child keeps its standard streams and the descriptors passed to it, at
// the numbers asked for, and nothing else this process has open.
TEST(SpawnTest, PassesOnlyTheNamedDescriptors) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  int stray = ::dup(pipe_ends[0]);  // open without close-on-exec
  ASSERT_GE(stray, 0);
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"sh", "-c", "echo passed >&7; test -e /proc/$$/fd/" + std::to_string(stray) + " && echo leaked"};
  options.pass_fds = {{pipe_ends[1], 7}};
  auto result = spawn_and_wait(options);
  ASSERT_TRUE(result.has_value());
  ::close(pipe_ends[1]);
  char buffer[64] = {};
  EXPECT_EQ(::read(pipe_ends[0], buffer, sizeof buffer - 1), 7);
  EXPECT_STREQ(buffer, "passed\n");
  EXPECT_EQ(result->stdout_bytes, "");
  ::close(pipe_ends[0]);
  ::close(stray);
}

// A child keeps at most 16 descriptors besides its standard streams: a start
// that asks for more, the report pipe of a detached start included, is
// refused with a clear error before any process is made.
TEST(SpawnTest, MoreDescriptorsThanTheCapStartNoChild) {
  static volatile sig_atomic_t ended = 0;
  struct sigaction count {};
  struct sigaction before {};
  count.sa_handler = [](int) { ended = ended + 1; };
  count.sa_flags = SA_RESTART;
  ASSERT_EQ(::sigaction(SIGCHLD, &count, &before), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  auto options_passing = [&](int descriptors) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"sh", "-c", "exit 0"};
    for (int i = 0; i < descriptors; ++i) options.pass_fds.push_back({pipe_ends[1], 10 + i});
    return options;
  };
  const std::string refused = "a child may keep at most 16 descriptors besides its standard streams, not 17";
  auto failure_of = [](const auto& result) { return result ? SystemResult<>() : std::unexpected(result.error()); };
  struct Case {
    const char* how;
    std::function<SystemResult<>()> start;
  };
  const Case cases[] = {
      {"spawn_and_wait", [&] { return failure_of(spawn_and_wait(options_passing(17))); }},
      {"start_child", [&] { return failure_of(start_child(options_passing(17))); }},
      {"start_detached", [&] { return start_detached(options_passing(17)); }},
      {"start_detached with a report", [&] {
         Fd report;
         return start_detached(options_passing(16), &report, 30);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    auto started = c.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, refused);
  }
  EXPECT_EQ(ended, 0) << "a child was started";
  // The count sees a child that does start: 16 is allowed.
  auto sixteen = spawn_and_wait(options_passing(16));
  ASSERT_TRUE(sixteen) << sixteen.error().message;
  EXPECT_EQ(sixteen->exit_code, 0);
  EXPECT_GT(ended, 0);
  ::sigaction(SIGCHLD, &before, nullptr);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

// A child that outlives its time limit is killed with everything it started,
// whether it holds its output open or not; one that ends in time is waited for,
// also when what it started goes on holding its output.
TEST(SpawnTest, ATimeLimitEndsTheChildAndItsGroup) {
  struct Case {
    std::string script;
    StreamMode out;
    bool timed_out;
  };
  const Case cases[] = {{"sleep 30 & echo $! > \"$0\"; sleep 30", StreamMode::Capture, true},
                        {"sleep 30 & echo $! > \"$0\"; exec sleep 30 >/dev/null 2>&1", StreamMode::Null, true},
                        {"echo $$ > \"$0\"; printf done", StreamMode::Capture, false},
                        // What it started in the background still holds the output: no reason to wait.
                        {"echo $$ > \"$0\"; printf done; sleep 3 &", StreamMode::Capture, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fs::path pid_file = fs::temp_directory_path() / ("zelk-limit-" + std::to_string(::getpid()));
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"sh", "-c", c.script, pid_file.string()};
    options.stdout_mode = c.out;
    options.time_limit = std::chrono::milliseconds(300);
    auto ran = spawn_and_wait(options);
    ASSERT_TRUE(ran.has_value());
    const SpawnResult& result = *ran;
    EXPECT_EQ(result.timed_out, c.timed_out);
    if (!c.timed_out) {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.stdout_bytes, "done");
    } else {
      // What the child started went with it.
      pid_t started = 0;
      std::ifstream(pid_file) >> started;
      ASSERT_GT(started, 0);
      auto running = [&] {
        std::ifstream stat("/proc/" + std::to_string(started) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
      };
      for (int i = 0; i < 100 && running(); ++i) ::usleep(10'000);
      EXPECT_FALSE(running());
    }
    fs::remove(pid_file);
  }
}

// Signal dispositions belong to the whole process; raw mode must not change
// them while other threads may run.
TEST(RawModeTest, LeavesSignalDispositionsAlone) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(sig, nullptr, &before), 0);
    {
      auto raw = RawMode::enter(slave);
      ASSERT_TRUE(raw) << raw.error().message;
      struct sigaction during {};
      ASSERT_EQ(::sigaction(sig, nullptr, &during), 0);
      EXPECT_EQ(during.sa_handler, before.sa_handler) << sig;
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(sig, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << sig;
  }
  ::close(master);
  ::close(slave);
}

// A descriptor that a parent left non-blocking is waited on: a read that
// would block waits for input, a write to a full pipe waits for its reader;
// only a real end of input ends a read.
TEST(StdioConcurrencyTest, NonBlockingDescriptorsAreWaitedOn) {
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ::fcntl(input[0], F_SETFL, O_NONBLOCK);
  ::fcntl(output[1], F_SETFL, O_NONBLOCK);

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(::write(input[1], "abc", 3), 3);
    ::close(input[1]);
  });
  char block[16];
  EXPECT_EQ(read_some(input[0], block, sizeof block), 3u);
  EXPECT_EQ(std::string_view(block, 3), "abc");
  EXPECT_EQ(read_some(input[0], block, sizeof block), 0u);
  writer.join();

  // Read to its end, as piped standard input is: the pause is no end.
  int piped[2];
  ASSERT_EQ(::pipe2(piped, O_CLOEXEC), 0);
  ::fcntl(piped[0], F_SETFL, O_NONBLOCK);
  std::thread slow_writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(::write(piped[1], "late", 4), 4);
    ::close(piped[1]);
  });
  auto all = read_all(piped[0]);
  slow_writer.join();
  ::close(piped[0]);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, "late");

  // Far more than a pipe holds, read only after a pause.
  const std::string bytes(4 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char chunk[65536];
    for (ssize_t n; (n = ::read(output[0], chunk, sizeof chunk)) > 0;) received.append(chunk, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(write_all(output[1], bytes));
  ::close(output[1]);
  reader.join();
  EXPECT_EQ(received.size(), bytes.size());
  ::close(input[0]);
  ::close(output[0]);
}

// What cannot be done fails with why, as the system told it or in words of
// its own (error number 0).
TEST(PlatformFailureTest, FailuresCarryTheReason) {
  const fs::path dir = fs::temp_directory_path() / ("zelk-failures-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  ::close(sockets[1]);
  ASSERT_EQ(::write(ends[1], "ab", 2), 2);
  ::close(ends[1]);
  char three[3];
  struct Case {
    const char* what;
    SystemResult<> outcome;
    int error_number;
    std::string message;  // empty: the system's words for the number
  };
  auto failure_of = [](const auto& result) { return result ? SystemResult<>() : std::unexpected(result.error()); };
  const Case cases[] = {
      {"read_exact past the end", read_exact(ends[0], three, sizeof three), 0, "the stream ended early"},
      {"append to a device", append_to_regular_file("/dev/null", "x"), 0, "not a regular file"},
      {"append to a named pipe nobody reads", append_to_regular_file(dir / "pipe", "x"), ENXIO, ""},
      {"send to a closed socket", send_all(sockets[0], "x"), EPIPE, ""},
      {"connect to nothing", failure_of(connect_unix((dir / "no.sock").string())), ENOENT, ""},
      {"raw mode on a pipe", failure_of(RawMode::enter(ends[0])), ENOTTY, ""},
      {"kill process 0 (the own group)", kill_process(0), ESRCH, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.outcome);
    EXPECT_EQ(c.outcome.error().error_number, c.error_number);
    EXPECT_EQ(c.outcome.error().message, c.message.empty() ? std::strerror(c.error_number) : c.message);
  }
  ::close(ends[0]);
  ::close(sockets[0]);
  fs::remove_all(dir);
}

// A failure names the system call that failed.
TEST(PlatformFailureTest, FailuresNameTheCall) {
  const fs::path dir = fs::temp_directory_path() / ("zelk-calls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  int ended[2], waiting[2];
  ASSERT_EQ(::pipe2(ended, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(waiting, O_CLOEXEC), 0);
  ::close(ended[1]);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  ::close(sockets[1]);
  char one[1];
  auto failure_of = [](const auto& result) { return result ? SystemResult<>() : std::unexpected(result.error()); };
  auto read_failure_of = [](const ReadResult& result) {
    return result ? SystemResult<>() : std::unexpected(result.error().error);
  };
  auto folder = Folder::open(dir);
  ASSERT_TRUE(folder);
  SpawnOptions absent;
  absent.program = dir / "none";
  const std::pair<SystemResult<>, const char*> cases[] = {
      {read_exact(ended[0], one, sizeof one), "read"},
      {failure_of(read_some(-1, one, sizeof one)), "read"},
      {failure_of(read_some(waiting[0], one, sizeof one, std::chrono::milliseconds(1))), "poll"},
      {failure_of(read_file((dir / "none").string())), "open"},
      {send_all(sockets[0], "x"), "send"},
      {failure_of(connect_unix((dir / "no.sock").string())), "connect"},
      {failure_of(RawMode::enter(ended[0])), "tcgetattr"},
      {kill_process(0), "kill"},
      {make_dirs((dir / "file" / "below").string()), "mkdir"},
      {read_failure_of(read_file_or_stream(dir / "none", 1, std::chrono::milliseconds(50))), "open"},
      {failure_of(folder->child("file", false)), "openat"},
      {failure_of(spawn_and_wait(absent)), "exec"},
  };
  for (const auto& [outcome, call] : cases) {
    SCOPED_TRACE(call);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().call, call);
  }
  for (int fd : {ended[0], waiting[0], waiting[1], sockets[0]}) ::close(fd);
  fs::remove_all(dir);
}

// With a time limit, a read waits at most that long for something to read:
// nothing by then is a failure of its own, told apart from the end of input.
TEST(StdioConcurrencyTest, AReadWithATimeLimit) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const auto limit = std::chrono::milliseconds(30);
  char block[16];
  auto nothing = read_some(ends[0], block, sizeof block, limit);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().error_number, ETIMEDOUT);

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::write(ends[1], "abc", 3), 3);
    ::close(ends[1]);
  });
  auto some = read_some(ends[0], block, sizeof block, std::chrono::milliseconds(5000));
  writer.join();
  ASSERT_TRUE(some) << some.error().message;
  EXPECT_EQ(std::string_view(block, *some), "abc");
  EXPECT_EQ(read_some(ends[0], block, sizeof block, limit), 0u);  // the end of input
  ::close(ends[0]);
}

}  // namespace
}  // namespace zelk::platform
