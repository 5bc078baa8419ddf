/*
 * Tests of with_sign_in_retry and LoginMemo, then of InProcessBackend built on them.
 * with_sign_in_retry runs an operation and, when it fails as not signed in and the memo allows
 * signing in, signs in for the tenant the error names or for the default one, then runs it again.
 * The memo remembers each tenant's sign-in and its outcome, so a later failure for that tenant
 * repeats the operation or returns the remembered error without a new sign-in. FakeSignIn and
 * Script script both sides. The InProcess fixture pairs the real backend with a fake Azure CLI and
 * a transport that checks the token's tenant.
 */
#include "ado/auth.hpp"
#include "ado/in_process_backend.hpp"
#include "fake_backend.hpp"

#include "fake_az.hpp"

#include <atomic>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace zelk {
namespace {

using testing::FakeAzFolder;

// With a tenant the error also carries it, which is what makes the retry sign in for that tenant
// rather than the default.
Error signed_out(std::optional<std::string> tenant = std::nullopt) {
  Error e = make_error(ErrorKind::not_signed_in, tenant ? "tenant " + *tenant : "Not logged in to Azure CLI.");
  e.tenant = std::move(tenant);
  return e;
}

// A sign-in that records its runs and answers from a script (success when empty).
struct FakeSignIn {
  // Guards runs, since sign_in may be called from several threads.
  std::mutex lock;
  std::vector<std::optional<std::string>> runs;
  // When set, every sign-in fails with this error; when empty, every sign-in succeeds.
  std::optional<Error> failure;

  // The callable captures this, so the FakeSignIn must outlive any LoginMemo built from it.
  SignIn sign_in() {
    return [this](const std::optional<std::string>& tenant) -> Status {
      std::lock_guard guard(lock);
      runs.push_back(tenant);
      if (failure) return std::unexpected(*failure);
      return {};
    };
  }
};

// An operation that fails with the scripted errors in turn, then gives 42.
struct Script {
  // Consumed from the front, one error per call; runs counts every call, the final success
  // included.
  std::deque<Error> failures;
  int runs = 0;
  Result<int> operator()() {
    ++runs;
    if (failures.empty()) return 42;
    Error e = failures.front();
    failures.pop_front();
    return std::unexpected(e);
  }
};

// A memo built with false never signs in: the operation runs once and its not-signed-in error
// comes back as it was.
TEST(SignInRetryTest, WithoutLeaveToSignInErrorsPassUnchanged) {
  FakeSignIn s;
  LoginMemo memo(s.sign_in(), false);
  Script op{{signed_out()}};
  EXPECT_EQ(with_sign_in_retry(memo, [&] { return op(); }).error(), signed_out());
  EXPECT_EQ(op.runs, 1);
  EXPECT_TRUE(s.runs.empty());
}

// Only not-signed-in errors lead to a sign-in; other kinds return at once even when signing in is
// allowed.
TEST(SignInRetryTest, OtherErrorsPassUnchanged) {
  FakeSignIn s;
  LoginMemo memo(s.sign_in(), true);
  Error other = make_error(ErrorKind::prereq, "az could not get an Azure DevOps token: boom");
  Script op{{other}};
  EXPECT_EQ(with_sign_in_retry(memo, [&] { return op(); }).error(), other);
  EXPECT_TRUE(s.runs.empty());
}

// First run fails with no tenant, so the default sign-in runs. Second run fails naming t-1, so t-1
// signs in. Third run gives 42: three runs, two sign-ins.
TEST(SignInRetryTest, SignsInOncePerTenantAndRepeats) {
  FakeSignIn s;
  LoginMemo memo(s.sign_in(), true);
  // The default sign-in, then the organization's tenant, within one call.
  Script op{{signed_out(), signed_out("t-1")}};
  EXPECT_EQ(with_sign_in_retry(memo, [&] { return op(); }), 42);
  EXPECT_EQ(op.runs, 3);
  EXPECT_EQ(s.runs, (std::vector<std::optional<std::string>>{std::nullopt, "t-1"}));

  // A later call of the process that meets the same tenants repeats without signing in.
  Script later{{signed_out("t-1")}};
  EXPECT_EQ(with_sign_in_retry(memo, [&] { return later(); }), 42);
  EXPECT_EQ(later.runs, 2);
  EXPECT_EQ(s.runs.size(), 2u);
}

// After t's sign-in, a second failure for t is returned: two runs and one sign-in, never a third
// run.
TEST(SignInRetryTest, NoThirdAttemptForTheSameTenant) {
  FakeSignIn s;
  LoginMemo memo(s.sign_in(), true);
  Script op{{signed_out("t"), signed_out("t"), signed_out("t")}};
  EXPECT_EQ(with_sign_in_retry(memo, [&] { return op(); }).error(), signed_out("t"));
  EXPECT_EQ(op.runs, 2);
  EXPECT_EQ(s.runs.size(), 1u);
}

// The sign-in's own error replaces the not-signed-in one. Each of the three calls runs the
// operation once, yet only the first runs sign-in.
TEST(SignInRetryTest, AFailedSignInIsRemembered) {
  FakeSignIn s;
  Error unfinished = make_error(ErrorKind::prereq, "az login did not finish (exit code: 1).");
  s.failure = unfinished;
  LoginMemo memo(s.sign_in(), true);
  for (int i = 0; i < 3; ++i) {
    Script op{{signed_out()}};
    EXPECT_EQ(with_sign_in_retry(memo, [&] { return op(); }).error(), unfinished);
    EXPECT_EQ(op.runs, 1);
  }
  EXPECT_EQ(s.runs.size(), 1u);
  // Another tenant still gets its own sign-in.
  Script op{{signed_out("t-2")}};
  // t-2 has no entry in the memo, so its sign-in runs and fails with the scripted error.
  EXPECT_EQ(with_sign_in_retry(memo, [&] { return op(); }).error(), unfinished);
  EXPECT_EQ(s.runs, (std::vector<std::optional<std::string>>{std::nullopt, "t-2"}));
}

// After a sign-in, whatever error the repeated run gives is returned, here an external one.
TEST(SignInRetryTest, ARepeatThatFailsOtherwiseGivesThatError) {
  FakeSignIn s;
  LoginMemo memo(s.sign_in(), true);
  Error lost = make_error(ErrorKind::external, "Could not reach Azure DevOps: connection failed");
  Script op{{signed_out(), lost}};
  EXPECT_EQ(with_sign_in_retry(memo, [&] { return op(); }).error(), lost);
}

// Sixteen threads fail at about the same time while the 50 ms sign-in is under way. All succeed
// and sign-in runs once, so the others wait for it rather than starting their own.
TEST(SignInRetryConcurrencyTest, ThreadsWaitForOneSignIn) {
  std::atomic<bool> signed_in{false};
  std::atomic<int> sign_ins{0};
  LoginMemo memo(
      [&](const std::optional<std::string>&) -> Status {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++sign_ins;
        signed_in = true;
        return {};
      },
      true);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      auto result = with_sign_in_retry(memo, [&]() -> Result<int> {
        if (!signed_in.load()) return std::unexpected(signed_out("t"));
        return 1;
      });
      if (result) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(sign_ins.load(), 1);
}

// Runs the body with standard error sent to a file and returns what it got.
std::string capture_stderr(const std::function<void()>& body) {
  // Flushing first keeps earlier buffered output out of the file. The descriptor itself is
  // redirected, so anything written to descriptor 2 during body is captured, not only writes
  // through stderr.
  std::fflush(stderr);
  char name[] = "/tmp/zelk-err-XXXXXX";
  int fd = ::mkstemp(name);
  // Keeps the original descriptor so it can be put back after body.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  body();
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(name);
  return text;
}

// The in-process backend with the fake Azure CLI and a transport that answers
// 200 to a token of one tenant and 401 naming that tenant to any other.
struct InProcess {
  FakeAzFolder az;
  std::vector<std::string> sent_tids;
  std::shared_ptr<InProcessBackend> backend;

  // may_sign_in is the flag the LoginMemo is built with; org_tenant is the only tenant whose token
  // the transport accepts.
  InProcess(bool may_sign_in, std::string org_tenant = "home-tenant") {
    auto path_value = az.path_value();
    auto state = make_auth_state(
        std::nullopt, [path_value](const std::optional<std::string>& t) { return az_token_on(path_value, t); },
        [this, org_tenant](const Request&, const std::string& token) -> Result<HttpAnswer> {
          // A token without a tid claim yields "", which matches no tenant and gets a 401.
          std::string tid = jwt_claims(token).value("tid", "");
          sent_tids.push_back(tid);
          if (tid == org_tenant) return HttpAnswer{200, "application/json", "{\"ok\":true}", org_tenant};
          return HttpAnswer{401, "text/plain", "", org_tenant};
        });
    auto memo = std::make_shared<LoginMemo>(
        [path_value](const std::optional<std::string>& t) { return az_login_on(path_value, t); }, may_sign_in);
    backend = std::make_shared<InProcessBackend>(state, memo);
  }
  // Reduces each recorded CLI call to "login" or "token", plus the tenant when the last two
  // arguments are --tenant and a value.
  std::vector<std::string> az_commands() const {
    std::vector<std::string> out;
    for (const auto& args : az.calls()) {
      std::string line = args[0] == "login" ? "login" : "token";
      if (args.size() >= 2 && args[args.size() - 2] == "--tenant") line += " " + args.back();
      out.push_back(line);
    }
    return out;
  }
};

using testing::get;

// With nobody signed in, the first token fails, login runs with its output on standard error, and
// the second token succeeds.
TEST(InProcessBackendTest, SignedOutWithPromptingSignsInOnceAndSucceeds) {
  InProcess p(true);
  p.az.configure({{"signed_in", Json::array()}, {"default_tenant", "home-tenant"}});
  EXPECT_EQ(p.backend->name(), "in-process");
  Result<Response> result;
  std::string err = capture_stderr([&] { result = p.backend->send(get("https://dev.azure.com/org/_apis")); });
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(err, "Not signed in to Azure — running az login…\nfake-az-login-stdout\nfake-az-login-stderr\n");
  EXPECT_EQ(p.az_commands(), (std::vector<std::string>{"token", "login", "token"}));
  // Another request of the process reuses the token.
  ASSERT_TRUE(p.backend->send(get("https://dev.azure.com/org/_apis/2")).has_value());
  EXPECT_EQ(p.az_commands().size(), 3u);
}

TEST(InProcessBackendTest, AnotherTenantSignsInForThatTenant) {
  InProcess p(true, "t-org");
  // Signed in to the default tenant only, so its token is refused with a 401 naming t-org.
  p.az.configure({{"signed_in", {""}}});
  Result<Response> result;
  std::string err = capture_stderr([&] { result = p.backend->send(get("https://dev.azure.com/org/_apis")); });
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(err, "Signing in to tenant t-org…\nfake-az-login-stdout\nfake-az-login-stderr\n");
  // The 401 names the tenant: token for it fails, login --tenant, then the
  // whole send again starts with that tenant.
  EXPECT_EQ(p.az_commands(), (std::vector<std::string>{"token", "token t-org", "login t-org", "token t-org"}));
  // After the retry, the backend's token carries the organization's tenant.
  auto token = p.backend->token("org");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(jwt_claims(*token)["tid"], "t-org");
}

// Without prompting, the not-signed-in error comes back with a hint to run az login, and no login
// appears among the CLI calls.
TEST(InProcessBackendTest, WithoutPromptingNoSignInRuns) {
  InProcess p(false);
  p.az.configure({{"signed_in", Json::array()}});
  auto result = p.backend->send(get("https://dev.azure.com/org/_apis"));
  EXPECT_EQ(result.error(), make_error(ErrorKind::not_signed_in, "Not logged in to Azure CLI.", {"Run: az login"}));
  EXPECT_EQ(p.backend->token("org").error(), result.error());
  EXPECT_EQ(p.az_commands(), (std::vector<std::string>{"token", "token"}));
}

// Being signed out is reported as a status value with the reason, not as an error, and only one
// token call runs.
TEST(InProcessBackendTest, AuthStatusNeverSignsIn) {
  InProcess p(true);
  p.az.configure({{"signed_in", Json::array()}});
  auto status = p.backend->auth_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (AuthStatus{false, std::nullopt, std::nullopt, std::nullopt, "Not logged in to Azure CLI."}));
  EXPECT_EQ(p.az_commands(), (std::vector<std::string>{"token"}));
}

// login exits with 1; token returns the same prereq error, and login appears only once among the
// CLI calls.
TEST(InProcessBackendTest, AFailedSignInIsReturnedAgainWithoutRunningAz) {
  InProcess p(true);
  p.az.configure({{"signed_in", Json::array()}, {"login_exit_code", 1}});
  Error unfinished = make_error(ErrorKind::prereq, "az login did not finish (exit code: 1).");
  capture_stderr([&] { EXPECT_EQ(p.backend->send(get("https://dev.azure.com/org")).error(), unfinished); });
  EXPECT_EQ(p.backend->token("org").error(), unfinished);
  EXPECT_EQ(p.az_commands(), (std::vector<std::string>{"token", "login", "token"}));
}

}  // namespace
}  // namespace zelk
