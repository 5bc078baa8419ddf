// Test helpers for code that runs git: temporary folders, an isolated git
// environment, real repositories, fake git programs and a recording runner.
#pragma once

#include "ado/git.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelk::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zelk-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made != nullptr) path_ = fs::canonical(made);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets or unsets process environment variables and puts them back afterwards.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fixture whose git sees no user or system configuration, and never finds a
// repository above the temporary folder.
class GitEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    home_ = root_.path() / "home";
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
    env_.set("XDG_CONFIG_HOME", (home_ / ".config").string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CEILING_DIRECTORIES", root_.path().string());
    env_.set("GIT_AUTHOR_NAME", "Test");
    env_.set("GIT_AUTHOR_EMAIL", "test@example.com");
    env_.set("GIT_COMMITTER_NAME", "Test");
    env_.set("GIT_COMMITTER_EMAIL", "test@example.com");
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_COUNT", "GIT_CONFIG_GLOBAL",
                             "GIT_CONFIG_PARAMETERS", "ZELK_ORG", "ZELK_PROJECT"})
      env_.unset(name);
  }

  // Runs real git for test set-up; the test fails when git fails.
  std::string git(const fs::path& cwd, const std::vector<std::string>& args) {
    auto out = run_git(args, cwd, {});
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    if (!out) return "";
    EXPECT_TRUE(out->success) << "git failed: " << out->stderr_text;
    return out->stdout_text;
  }

  // A new folder holding a repository on branch main, with one commit unless `unborn`.
  fs::path make_repo(const std::string& name, bool unborn = false) {
    fs::path dir = root_.path() / name;
    fs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    if (!unborn) git(dir, {"commit", "-q", "--allow-empty", "-m", "first"});
    return dir;
  }

  fs::path make_dir(const std::string& name) {
    fs::path dir = root_.path() / name;
    fs::create_directories(dir);
    return dir;
  }

  // A folder holding an executable script named `name`.
  fs::path make_program_dir(const std::string& dir_name, const std::string& name, const std::string& script) {
    fs::path dir = make_dir(dir_name);
    write_file(dir / name, script);
    fs::permissions(dir / name, fs::perms::owner_all);
    return dir;
  }

  // Puts first on PATH a git that runs the sh `script` (which sees the
  // arguments as "$@") and then the real git with the same arguments, so a
  // script that exits or kills itself stands in for git in the calls it picks.
  // A later call replaces the earlier fake.
  void fake_git(const std::string& script) {
    if (!path_before_fakes_) path_before_fakes_ = platform::process_path();
    const auto real = platform::find_on_path("git", *path_before_fakes_);
    ASSERT_TRUE(real.has_value());
    const std::string name = "fake-git-" + std::to_string(++fake_gits_);
    const fs::path dir =
        make_program_dir(name, "git", "#!/bin/sh\n" + script + "\nexec '" + real->string() + "' \"$@\"\n");
    env_.set("PATH", dir.string() + ":" + *path_before_fakes_);
  }

  TempDir root_;
  fs::path home_;
  int fake_gits_ = 0;
  std::optional<std::string> path_before_fakes_;
  ScopedEnv env_;
};

// A GitRunner that runs real git and records every argument list, in order.
struct RecordingRunner {
  std::shared_ptr<std::vector<std::vector<std::string>>> calls = std::make_shared<std::vector<std::vector<std::string>>>();
  GitRunner runner() const {
    auto log = calls;
    return [log](const std::vector<std::string>& args, const fs::path& cwd, const EnvPairs& env) {
      log->push_back(args);
      return run_git(args, cwd, env);
    };
  }
};

}  // namespace zelk::testing
