#include "ado/az.hpp"

#include "fake_az.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk {
namespace {

using testing::base64url;

using testing::capture_std_streams;
using testing::FakeAzFolder;

const std::vector<std::string> kTokenArgs = {"account", "get-access-token", "--resource",
                                             "499b84ac-1321-427f-aa17-267ca6975798", "--output", "json"};


TEST(AzTokenTest, SignedInGivesTokenAndRunsTheDocumentedCommandLine) {
  FakeAzFolder az;
  az.configure({{"signed_in", {"", "t-1"}}, {"expires_on", 4102444800ULL}});
  auto token = az_token_on(az.path_value(), std::nullopt);
  ASSERT_TRUE(token.has_value()) << token.error().message;
  EXPECT_EQ(token->expires_on, 4102444800ULL);
  EXPECT_EQ(jwt_claims(token->token)["upn"], "dev@example.com");

  auto for_tenant = az_token_on(az.path_value(), "t-1");
  ASSERT_TRUE(for_tenant.has_value()) << for_tenant.error().message;
  EXPECT_EQ(jwt_claims(for_tenant->token)["tid"], "t-1");

  auto with_tenant = kTokenArgs;
  with_tenant.insert(with_tenant.end(), {"--tenant", "t-1"});
  EXPECT_EQ(az.calls(), (std::vector<std::vector<std::string>>{kTokenArgs, with_tenant}));
  // The token request gets no standard input.
  for (const auto& line : az.log_lines()) EXPECT_EQ(line["stdin"], "null");
}

TEST(AzTokenTest, OddExpiriesFallBackToTenMinutes) {
  struct Case {
    const char* raw;  // written verbatim as "expires_on"; nullptr: missing
    std::optional<std::uint64_t> expiry;  // none: now + 600
  };
  const Case cases[] = {
      {"1700000000", 1700000000ULL},
      {"0", 0ULL},
      {"18446744073709551615", 18446744073709551615ULL},
      {"\"1700000000\"", std::nullopt},
      {"-5", std::nullopt},
      {"1700000000.5", std::nullopt},
      {"1700000000.0", std::nullopt},
      {"1.7e9", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"null", std::nullopt},
      {nullptr, std::nullopt},
  };
  FakeAzFolder az;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw ? c.raw : "(missing)");
    if (c.raw)
      az.configure({{"expires_on_raw", c.raw}});
    else
      az.configure({{"omit_expires_on", true}});
    auto before = unix_now();
    auto token = az_token_on(az.path_value(), std::nullopt);
    auto after = unix_now();
    ASSERT_TRUE(token.has_value()) << token.error().message;
    if (c.expiry) {
      EXPECT_EQ(token->expires_on, *c.expiry);
    } else {
      EXPECT_GE(token->expires_on, before + 600);
      EXPECT_LE(token->expires_on, after + 600);
    }
  }
}

TEST(AzTokenTest, FailuresAreClassified) {
  struct Case {
    const char* name;
    Json config;
    std::optional<std::string> tenant;
    ErrorKind kind;
    std::string message;
    std::vector<std::string> hints;
  };
  const std::string not_covered = "This organization belongs to tenant t-9, which your az login doesn't cover yet.";
  const Case cases[] = {
      {"signed out", {{"signed_in", Json::array()}}, std::nullopt, ErrorKind::not_signed_in,
       "Not logged in to Azure CLI.", {"Run: az login"}},
      {"signed out, tenant", {{"signed_in", Json::array()}}, "t-9", ErrorKind::not_signed_in, not_covered,
       {"Run: az login --tenant t-9"}},
      {"AADSTS for a tenant", {{"signed_in", {""}}}, "t-9", ErrorKind::not_signed_in, not_covered,
       {"Run: az login --tenant t-9"}},
      {"refresh token expired",
       {{"token_exit_code", 1}, {"token_stderr", "ERROR: The Refresh Token has EXPIRED due to inactivity.\n"}},
       std::nullopt, ErrorKind::not_signed_in, "Not logged in to Azure CLI.", {"Run: az login"}},
      {"interaction required", {{"token_exit_code", 1}, {"token_stderr", "Interaction_Required"}}, std::nullopt,
       ErrorKind::not_signed_in, "Not logged in to Azure CLI.", {"Run: az login"}},
      {"other failure keeps its text",
       {{"token_exit_code", 2}, {"token_stderr", "\n  ERROR: Subscription Not Found (Code 42)\t\n"}}, std::nullopt,
       ErrorKind::prereq, "az could not get an Azure DevOps token: ERROR: Subscription Not Found (Code 42)", {}},
      {"only white space", {{"token_exit_code", 1}, {"token_stderr", " \u00a0\n\u3000"}}, std::nullopt,
       ErrorKind::prereq, "az could not get an Azure DevOps token: ", {}},
      {"invalid UTF-8 replaced", {{"token_exit_code", 1}, {"token_stderr_b64", "YmFkIP8gYnl0ZQ=="}}, std::nullopt, ErrorKind::prereq,
       "az could not get an Azure DevOps token: bad \xEF\xBF\xBD byte", {}},
      {"killed by a signal", {{"token_signal", 9}}, std::nullopt, ErrorKind::prereq,
       "az could not get an Azure DevOps token: ", {}},
      {"not JSON", {{"token_stdout", "Bearer abc"}}, std::nullopt, ErrorKind::prereq,
       "az returned something other than a token.", {}},
      {"token not a string", {{"token_stdout", "{\"accessToken\": 12, \"expires_on\": 1}"}}, std::nullopt,
       ErrorKind::prereq, "az returned something other than a token.", {}},
      {"JSON but not an object", {{"token_stdout", "[\"accessToken\"]"}}, std::nullopt, ErrorKind::prereq,
       "az returned something other than a token.", {}},
  };
  FakeAzFolder az;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    az.configure(c.config);
    auto token = az_token_on(az.path_value(), c.tenant);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().kind, c.kind);
    EXPECT_EQ(token.error().message, c.message);
    EXPECT_EQ(token.error().hints, c.hints);
    EXPECT_EQ(token.error().tenant, c.kind == ErrorKind::not_signed_in ? c.tenant : std::nullopt);
  }
}

TEST(AzTokenTest, AzThatCannotStart) {
  FakeAzFolder az;
  std::filesystem::remove(az.dir() / "az");
  const std::string install = "Install: https://learn.microsoft.com/cli/azure/install-azure-cli";

  auto missing = az_token_on(az.path_value(), std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            make_error(ErrorKind::prereq, "az (Azure CLI) is not installed or not on PATH.", {install}));
  Status login;
  capture_std_streams([&] { login = az_login_on(az.path_value(), "t-1"); });
  EXPECT_EQ(login.error(), missing.error());

  // An az in the current folder is never taken from an empty or relative PATH entry.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(az.dir());
  FakeAzFolder::write(az.dir() / "az", "#!/bin/sh\necho '{\"accessToken\": \"x\"}'\n");
  ::chmod((az.dir() / "az").c_str(), 0755);
  for (std::string path_value : {"", ":", "/nonexistent:", ".", "./"}) {
    SCOPED_TRACE(path_value);
    EXPECT_EQ(az_token_on(path_value, std::nullopt).error(), missing.error());
  }
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(az_token_on("/nonexistent::" + az.path_value(), std::nullopt).has_value());

  // Found on PATH but without the execute bit (even root cannot run a file
  // that has no execute bit at all).
  FakeAzFolder::write(az.dir() / "az", "#!/bin/sh\necho '{}'\n");
  ::chmod((az.dir() / "az").c_str(), 0644);
  EXPECT_EQ(az_token_on(az.path_value(), std::nullopt).error(),
            make_error(ErrorKind::prereq, "Could not run az: Permission denied"));

  // Executable but neither a binary nor a script with "#!".
  FakeAzFolder::write(az.dir() / "az", "echo '{}'\n");
  ::chmod((az.dir() / "az").c_str(), 0755);
  EXPECT_EQ(az_token_on(az.path_value(), std::nullopt).error(),
            make_error(ErrorKind::prereq, "Could not run az: Exec format error"));
  capture_std_streams([&] { login = az_login_on(az.path_value(), std::nullopt); });
  EXPECT_EQ(login.error(), make_error(ErrorKind::prereq, "Could not run az: Exec format error"));
}

TEST(AzLoginTest, SignsInAtTheTerminalWithOutputOnStandardError) {
  FakeAzFolder az;
  az.configure({{"signed_in", Json::array()}});
  Status status;
  auto captured = capture_std_streams([&] { status = az_login_on(az.path_value(), std::nullopt); });
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(captured.out, "");
  EXPECT_EQ(captured.err, "Not signed in to Azure — running az login…\nfake-az-login-stdout\nfake-az-login-stderr\n");

  captured = capture_std_streams([&] { status = az_login_on(az.path_value(), "t-2"); });
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(captured.out, "");
  EXPECT_EQ(captured.err, "Signing in to tenant t-2…\nfake-az-login-stdout\nfake-az-login-stderr\n");

  EXPECT_EQ(az.calls(), (std::vector<std::vector<std::string>>{{"login", "--output", "none"},
                                                               {"login", "--output", "none", "--tenant", "t-2"}}));
  // Signed in now, for both.
  EXPECT_TRUE(az_token_on(az.path_value(), std::nullopt).has_value());
  EXPECT_TRUE(az_token_on(az.path_value(), "t-2").has_value());
}

TEST(AzLoginTest, FailedSignIns) {
  FakeAzFolder az;
  Status status;
  az.configure({{"login_exit_code", 1}});
  capture_std_streams([&] { status = az_login_on(az.path_value(), std::nullopt); });
  EXPECT_EQ(status.error(), make_error(ErrorKind::prereq, "az login did not finish (exit code: 1)."));

  az.configure({{"login_signal", SIGTERM}});
  capture_std_streams([&] { status = az_login_on(az.path_value(), std::nullopt); });
  EXPECT_EQ(status.error(), make_error(ErrorKind::prereq, "az login did not finish (killed by signal 15)."));
}

TEST(JwtClaimsTest, ReadsThePayloadOrGivesNull) {
  const std::string object = base64url(R"({"tid":"t","upn":"a@b"})");
  struct Case {
    std::string token;
    Json claims;
  };
  const Case cases[] = {
      {"h." + object + ".sig", {{"tid", "t"}, {"upn", "a@b"}}},
      {"h." + object, {{"tid", "t"}, {"upn", "a@b"}}},
      {"h." + object + "==.sig", {{"tid", "t"}, {"upn", "a@b"}}},
      {"h." + base64url("{\"a\":1}\n") + ".s", {{"a", 1}}},
      {"h." + base64url("[1,2] x") + ".s", nullptr},
      {"h." + base64url("42") + ".s.more", 42},
      {"no-dots-at-all", nullptr},
      {"h..sig", nullptr},
      {"h.eyJ+YSI6MX0.sig", nullptr},     // "+" is not base64url
      {"h.eyJhIjoxfQ=x.s", nullptr},      // "=" left inside
      {"h.eyJhIjoxfR.s", nullptr},        // unused bits not zero
      {"h.e.s", nullptr},                  // a lone character
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(jwt_claims(c.token), c.claims);
  }
}

}  // namespace
}  // namespace zelk
