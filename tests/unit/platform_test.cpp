#include "platform/process.hpp"
#include "platform/terminal.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pty.h>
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
  SpawnResult result;
  ASSERT_EQ(spawn_and_wait(options, result), std::nullopt);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.stdout_bytes, "out");
  EXPECT_EQ(result.stderr_bytes, "err/tmp\n");

  options.program = "/nonexistent/tool";
  auto failure = spawn_and_wait(options, result);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error_number, ENOENT);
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
  SpawnResult result;
  ASSERT_EQ(spawn_and_wait(options, result), std::nullopt);
  ::close(pipe_ends[1]);
  char buffer[64] = {};
  EXPECT_EQ(::read(pipe_ends[0], buffer, sizeof buffer - 1), 7);
  EXPECT_STREQ(buffer, "passed\n");
  EXPECT_EQ(result.stdout_bytes, "");
  ::close(pipe_ends[0]);
  ::close(stray);
}

// A child that outlives its time limit is killed with everything it started,
// whether it holds its output open or not; one that ends in time is waited for.
TEST(SpawnTest, ATimeLimitEndsTheChildAndItsGroup) {
  struct Case {
    std::string script;
    StreamMode out;
    bool timed_out;
  };
  const Case cases[] = {{"sleep 30 & echo $! > \"$0\"; sleep 30", StreamMode::Capture, true},
                        {"sleep 30 & echo $! > \"$0\"; exec sleep 30 >/dev/null 2>&1", StreamMode::Null, true},
                        {"echo $$ > \"$0\"; printf done", StreamMode::Capture, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fs::path pid_file = fs::temp_directory_path() / ("zelk-limit-" + std::to_string(::getpid()));
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"sh", "-c", c.script, pid_file.string()};
    options.stdout_mode = c.out;
    options.time_limit = std::chrono::milliseconds(300);
    SpawnResult result;
    ASSERT_EQ(spawn_and_wait(options, result), std::nullopt);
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
      RawMode raw(slave);
      ASSERT_TRUE(raw.active());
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

}  // namespace
}  // namespace zelk::platform
