// The program's own backend (make_backend) end to end: the fake Azure CLI first
// on PATH, requests through the real transport to the fake Azure DevOps service.
#include "backend_choice.hpp"

#include "ado/az.hpp"
#include "fake_ado.hpp"
#include "fake_az.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zelk {
namespace {

using testing::FakeAdo;
using testing::capture_std_streams;
using testing::FakeAzFolder;


// Each test gets its own fake az folder, and all tests share the one fake service. SetUp puts the
// fake az ahead of the real PATH, so the az runs that make_backend starts reach it, and TearDown
// restores the saved PATH.
class InProcessEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeAdo::shared().use_in_environment();
    const char* path = std::getenv("PATH");
    // getenv returns null when PATH is unset; the empty fallback keeps the concatenation and the
    // later restore well-formed.
    saved_path_ = path ? path : "";
    ::setenv("PATH", (az_.path_value() + ":" + saved_path_).c_str(), 1);
    // The fake az keeps no profile; point the profile watch at an empty folder.
    ::setenv("AZURE_CONFIG_DIR", az_.dir().c_str(), 1);
  }
  // Undoing both variables keeps later tests from finding the fake az or its folder.
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("AZURE_CONFIG_DIR");
  }

  static FakeAdo& ado() { return FakeAdo::shared(); }

  // The bearer tokens the service received, with their tenants.
  static std::vector<std::pair<std::string, std::string>> tokens_received() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& request : ado().requests()) {
      std::string token = request["headers_lower"].value("authorization", "");
      // "Bearer " is seven characters, so substr(7) leaves the bare token; a header without that
      // prefix is kept whole.
      if (token.starts_with("Bearer ")) token = token.substr(7);
      // value("tid", "") gives an empty tenant when the claim is absent, so every request still
      // yields one pair.
      out.emplace_back(token, jwt_claims(token).value("tid", ""));
    }
    return out;
  }

  // Only the URL is set; every other request field keeps its default.
  static Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
  }

  // Each argument list that the fake az is run with is recorded, and calls() returns them in run
  // order.
  FakeAzFolder az_;
  std::string saved_path_;
};

// The first route answers 401 once and names the tenants " t-org , other"; the second answers 200.
// The backend gets a token for the default tenant (t-home), and on the 401 takes the first named
// tenant, trimmed to "t-org". It then fetches a token for that tenant and repeats the request
// once, which makes two az runs and two requests.
TEST_F(InProcessEndToEndTest, UnauthorizedNamingAnotherTenantRepeatsOnceForThatTenant) {
  az_.configure({{"signed_in", {"", "t-org"}}, {"default_tenant", "t-home"}});
  ado().set_routes(Json::array(
      {Json{{"method", "GET"}, {"path", "/org/_apis/projects"}, {"times", 1}, {"status", 401},
            {"headers", {{"x-vss-resourcetenant", " t-org , other"}}}, {"body", "no"}},
       Json{{"method", "GET"}, {"path", "/org/_apis/projects"}, {"json", {{"count", 0}}}}}));
  auto backend = make_backend(EnvMap{{"ZELK_NO_DAEMON", "1"}}, false);
  Result<Response> result;
  // Standard output and error are captured during the send so the test can check that no token is
  // printed.
  auto streams = capture_std_streams([&] { result = backend->send(get("https://dev.azure.com/org/_apis/projects")); });
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"count": 0})");

  std::vector<std::string> with_tenant = {"account", "get-access-token", "--resource",
                                          std::string(kAzureDevOpsResource), "--output", "json"};
  auto default_tenant = with_tenant;
  with_tenant.insert(with_tenant.end(), {"--tenant", "t-org"});
  // The first az run has no --tenant; the second is the same command with "--tenant t-org"
  // appended.
  EXPECT_EQ(az_.calls(), (std::vector<std::vector<std::string>>{default_tenant, with_tenant}));
  auto tokens = tokens_received();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].second, "t-home");
  EXPECT_EQ(tokens[1].second, "t-org");

  // The organization's token now comes from its tenant, without another az run.
  auto token = backend->token("org");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, tokens[1].first);
  EXPECT_EQ(az_.calls().size(), 2u);
  for (const auto& [t, tid] : tokens) {
    EXPECT_EQ(streams.out.find(t), std::string::npos);
    EXPECT_EQ(streams.err.find(t), std::string::npos);
  }
  EXPECT_EQ(streams.out, "");
  EXPECT_EQ(streams.err, "");
}

// The fake az starts signed out and prompting is on. The first send runs az account, then az login
// once, then az account again, while the second send starts no az run at all.
TEST_F(InProcessEndToEndTest, SignedOutWithPromptingSignsInOnceThenSucceeds) {
  az_.configure({{"signed_in", Json::array()}});
  ado().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/_apis/projects"}, {"json", {{"count", 1}}}}}));
  auto backend = make_backend(EnvMap{{"ZELK_NO_DAEMON", "1"}}, true);
  Result<Response> first, second;
  auto streams = capture_std_streams([&] {
    first = backend->send(get("https://dev.azure.com/org/_apis/projects"));
    second = backend->send(get("https://dev.azure.com/org/_apis/projects"));
  });
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(first->status, 200);

  std::vector<std::string> commands;
  for (const auto& args : az_.calls()) commands.push_back(args[0]);
  EXPECT_EQ(commands, (std::vector<std::string>{"account", "login", "account"}));
  EXPECT_EQ(az_.calls()[1], (std::vector<std::string>{"login", "--output", "none"}));
  EXPECT_EQ(streams.out, "");
  // The login notice and the login's own output both go to standard error, and nothing goes to
  // standard output.
  EXPECT_EQ(streams.err, "Not signed in to Azure — running az login…\nfake-az-login-stdout\nfake-az-login-stderr\n");
  auto tokens = tokens_received();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].first, tokens[1].first);
  EXPECT_EQ(streams.err.find(tokens[0].first), std::string::npos);
}

// With prompting off, a signed-out az yields not_signed_in before any request is sent. The count
// of two az runs covers the send and auth_status together.
TEST_F(InProcessEndToEndTest, SignedOutWithoutPromptingSendsNothing) {
  az_.configure({{"signed_in", Json::array()}});
  ado().set_routes(Json::array());
  auto backend = make_backend(EnvMap{{"ZELK_NO_DAEMON", "1"}}, false);
  auto result = backend->send(get("https://dev.azure.com/org/_apis/projects"));
  EXPECT_EQ(result.error(), make_error(ErrorKind::not_signed_in, "Not logged in to Azure CLI.", {"Run: az login"}));
  EXPECT_TRUE(ado().requests().empty());
  EXPECT_EQ(backend->name(), "in-process");
  auto status = backend->auth_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->signed_in);
  EXPECT_EQ(az_.calls().size(), 2u);
}

// These four URLs are a lookalike host suffix, an @ after the host, embedded credentials and plain
// http. Each one is refused as a user error before az runs or a connection opens, which is why the
// fake az is never configured here.
TEST_F(InProcessEndToEndTest, ARefusedDestinationNeverReachesAzOrTheNetwork) {
  ado().set_routes(Json::array());
  auto backend = make_backend(EnvMap{{"ZELK_NO_DAEMON", "1"}}, true);
  for (const char* url : {"https://dev.azure.com.evil.example/org", "https://dev.azure.com@evil.example/",
                          "https://user:pw@dev.azure.com/org", "http://dev.azure.com/org"}) {
    SCOPED_TRACE(url);
    auto result = backend->send(get(url));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::user);
  }
  EXPECT_TRUE(az_.calls().empty());
  EXPECT_TRUE(ado().connects().empty());
  EXPECT_TRUE(ado().requests().empty());
}

// The backslash URL is served by the route for the path "/@evil.example/". Its only recorded
// connection targets dev.azure.com:443, so the host that was checked is the host that was reached.
TEST_F(InProcessEndToEndTest, TheHostThatWasCheckedIsTheHostThatIsReached) {
  // An HTTP client reading this URL by its own rules would go to evil.example.
  az_.configure({{"signed_in", {""}}});
  ado().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/@evil.example/"}, {"body", "here"}}}));
  auto backend = make_backend(EnvMap{{"ZELK_NO_DAEMON", "1"}}, false);
  auto result = backend->send(get("https://dev.azure.com\\@evil.example/"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->body, "here");
  auto connects = ado().connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["target"], "dev.azure.com:443");
}

}  // namespace
}  // namespace zelk
