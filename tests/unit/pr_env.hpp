// Test set-up for the pull request commands: a real clone whose origin is an
// Azure Repos URL, a recording fake backend with answers routed by method and
// path, and a scripted standard-input reader.
#pragma once

#include "app.hpp"
#include "fake_backend.hpp"
#include "git_env.hpp"
#include "service_records.hpp"

#include <fmt/format.h>


namespace zelk::testing {

// Pull request 42 addressed by its id alone, and the work items batch reader.
inline const std::string kById = kOrgUrl + "/_apis/git/pullrequests/42";
inline const std::string kBatch = kOrgUrl + "/_apis/wit/workitemsbatch";
inline const std::string kOrigin = "https://dev.azure.com/fabrikam/Fiber%20Project/_git/web";
// The REST base of the pull requests of that repository.
inline const std::string kRepoApi = "https://dev.azure.com/fabrikam/Fiber%20Project/_apis/git/repositories/web";

// The web address of a pull request of the test repository.
inline std::string pr_web(std::uint64_t id) {
  return fmt::format("https://dev.azure.com/fabrikam/Fiber%20Project/_git/web/pullrequest/{}", id);
}

class PrEnvTest : public GitEnvTest {
 protected:
  // Scripted answers of the fake backend (see FakeBackend::route).
  FakeBackend::Route& route(std::string_view method, const std::string& url, Json body, std::uint16_t status = 200) {
    return backend_->route(method, url, std::move(body), status);
  }

  AppContext context(const fs::path& cwd) {
    AppContext ctx;
    ctx.cwd = cwd;
    ctx.git = recorder_.runner();
    ctx.backend = backend_;
    auto stdin_text = stdin_;
    auto labels = stdin_labels_;
    ctx.read_stdin = [stdin_text, labels](const std::string& label) -> Result<std::string> {
      labels->push_back(label);
      if (!*stdin_text) return fail(ErrorKind::user, fmt::format("No {} on stdin.", label));
      return **stdin_text;
    };
    return ctx;
  }

  // A clone on branch `branch` (one commit) whose origin is the test repository.
  fs::path clone(const std::string& branch = "feature") {
    auto dir = make_repo("clone");
    git(dir, {"remote", "add", "origin", kOrigin});
    if (branch != "main") git(dir, {"checkout", "-q", "-b", branch});
    return dir;
  }

  std::vector<Request> sent() const {
    std::vector<Request> out;
    for (auto& s : backend_->sent()) out.push_back(s.request);
    return out;
  }
  // "METHOD url" of every request, in order.
  std::vector<std::string> sent_lines() const {
    std::vector<std::string> out;
    for (auto& r : sent()) out.push_back(std::string(method_name(r.method)) + " " + r.url);
    return out;
  }
  const std::vector<std::vector<std::string>>& git_calls() const { return *recorder_.calls; }

  void set_stdin(std::optional<std::string> text) { *stdin_ = std::move(text); }

  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  RecordingRunner recorder_;
  std::shared_ptr<std::optional<std::string>> stdin_ = std::make_shared<std::optional<std::string>>();
  std::shared_ptr<std::vector<std::string>> stdin_labels_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace zelk::testing
