#include "ado/auth.hpp"
#include "fake_backend.hpp"

#include "fake_az.hpp"

#include <deque>
#include <gtest/gtest.h>
#include <thread>

namespace zelk {
namespace {

using testing::base64url;

// Tokens carry their tenant ("home" for the default one) and a serial number.
struct Recorder {
  struct Sent {
    std::string url;
    std::string tid;  // of the token it was sent with
    std::string token;
  };
  std::mutex lock;
  std::vector<std::optional<std::string>> provider_runs;
  std::vector<Sent> sent;
  std::deque<Result<HttpAnswer>> answers;  // scripted, each to be asked for; 200 when empty
  bool unreadable_claims = false;

  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder() {
    if (!answers.empty()) ADD_FAILURE() << answers.size() << " scripted answer(s) never asked for";
  }

  TokenProvider provider() {
    return [this](const std::optional<std::string>& tenant) -> Result<CachedToken> {
      std::lock_guard guard(lock);
      provider_runs.push_back(tenant);
      Json claims = {{"tid", tenant.value_or("home")}, {"n", provider_runs.size()}};
      std::string payload = unreadable_claims ? "%%%" : base64url(dump_json(claims));
      return CachedToken{"h." + payload + ".s" + std::to_string(provider_runs.size()), 4'000'000'000ULL};
    };
  }
  Transport transport() {
    return [this](const Request& request, const std::string& token) -> Result<HttpAnswer> {
      std::lock_guard guard(lock);
      Json claims = jwt_claims(token);
      sent.push_back({request.url, claims.is_object() ? claims.value("tid", "") : "", token});
      if (answers.empty()) return HttpAnswer{200, "application/json", "{}", std::nullopt};
      auto answer = answers.front();
      answers.pop_front();
      return answer;
    };
  }
  SharedAuthState state() { return make_auth_state(std::nullopt, provider(), transport()); }
};

HttpAnswer answer(std::uint16_t status, std::optional<std::string> tenant = std::nullopt) {
  return HttpAnswer{status, "application/json", "{\"status\":" + std::to_string(status) + "}", std::move(tenant)};
}

using testing::get;

TEST(AuthorizedSendTest, RefusedUrlsSendNothingAndAskForNoToken) {
  struct Case {
    std::string url;
    std::string message;
  };
  auto not_ado = [](std::string origin) {
    return "zelk only sends requests to Azure DevOps, not " + origin + ".";
  };
  const Case cases[] = {
      {"not a url", "\"not a url\" isn't a URL."},
      {"", "\"\" isn't a URL."},
      {"/org/_apis/projects", "\"/org/_apis/projects\" isn't a URL."},
      {"http://dev.azure.com/org/_apis", not_ado("http://dev.azure.com")},
      {"HTTP://DEV.AZURE.COM:80/org", not_ado("http://dev.azure.com")},
      {"https://user@dev.azure.com/org", not_ado("https://dev.azure.com")},
      {"https://user:secret@dev.azure.com/org", not_ado("https://dev.azure.com")},
      {"https://:secret@dev.azure.com/org", not_ado("https://dev.azure.com")},
      {"https://user@org.visualstudio.com/", not_ado("https://org.visualstudio.com")},
      {"http://org.visualstudio.com:444/", not_ado("http://org.visualstudio.com:444")},
      {"https://evil.example:8443/", not_ado("https://evil.example:8443")},
      {"https://dev.azure.com.evil.example/org", not_ado("https://dev.azure.com.evil.example")},
      {"https://dev.azure.com@evil.example/", not_ado("https://evil.example")},
      {"https://dev.azure.com%2eevil.example/org", not_ado("https://dev.azure.com.evil.example")},
      {"https://evildev.azure.com/org", not_ado("https://evildev.azure.com")},
      {"https://azure.com/org", not_ado("https://azure.com")},
      {"https://visualstudio.com/org", not_ado("https://visualstudio.com")},
      {"https://VisualStudio.com/", not_ado("https://visualstudio.com")},
      {"https://evilvisualstudio.com/", not_ado("https://evilvisualstudio.com")},
      {"https://org.visualstudio.com.evil.example/", not_ado("https://org.visualstudio.com.evil.example")},
      {"https://dev.azure.com./org", not_ado("https://dev.azure.com.")},
      {"https://evil.example/dev.azure.com/org", not_ado("https://evil.example")},
      {"https://127.0.0.1/org", not_ado("https://127.0.0.1")},
      {"https://[::1]/org", not_ado("https://[::1]")},
      {"wss://dev.azure.com/org", not_ado("wss://dev.azure.com")},
      {"ftp://dev.azure.com/org", not_ado("ftp://dev.azure.com")},
      {"file:///etc/passwd", not_ado("null")},
      {"blob:https://dev.azure.com/org", not_ado("https://dev.azure.com")},
      {"mailto:dev@dev.azure.com", not_ado("null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Recorder r;
    auto state = r.state();
    auto result = authorized_send(*state, get(c.url));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), make_error(ErrorKind::user, c.message));
    EXPECT_TRUE(r.sent.empty());
    EXPECT_TRUE(r.provider_runs.empty());
  }
}

TEST(AuthorizedSendTest, AllowedUrlsGoOutAsCheckedWithTheirOrganizationKeys) {
  struct Case {
    std::string url;
    std::string key;
    std::string sent;  // empty: the URL as given
  };
  const Case cases[] = {
      {"https://dev.azure.com/org/_apis/projects?api-version=7.1&$top=5", "org", ""},
      {"https://DEV.Azure.COM/MyOrg/_apis", "MyOrg", "https://dev.azure.com/MyOrg/_apis"},
      {"https://dev.azure.com:443/org", "org", "https://dev.azure.com/org"},
      {"https://dev.azure.com:8443/org", "org", ""},
      {"https://dev.azure.com/My%20Org/_apis", "My%20Org", ""},
      {"https://dev.azure.com/My Org/_apis", "My%20Org", "https://dev.azure.com/My%20Org/_apis"},
      {"https://dev.azure.com/org?x=/y", "org", ""},
      {"https://dev.azure.com/org#frag", "org", ""},
      {"https://dev.azure.com/", "", ""},
      {"https://dev.azure.com", "", "https://dev.azure.com/"},
      {"https://vssps.dev.azure.com/org/_apis", "org", ""},
      {"https://org.visualstudio.com/_apis", "org", ""},
      {"https://Org.VisualStudio.COM/DefaultCollection/_apis", "org", "https://org.visualstudio.com/DefaultCollection/_apis"},
      {"https://a.b.visualstudio.com/", "a.b", ""},
      // Read differently by other URL parsers: what goes out is what was checked.
      {"https://dev.azure.com\\@evil.example/", "@evil.example", "https://dev.azure.com/@evil.example/"},
      {"https://dev.azure.com\\org\\_apis", "org", "https://dev.azure.com/org/_apis"},
      {"https:///dev.azure.com/org", "org", "https://dev.azure.com/org"},
      {"https:/dev.azure.com/org", "org", "https://dev.azure.com/org"},
      {" https://dev.azure.com/org\t", "org", "https://dev.azure.com/org"},
      {"https://dev.azure.c\tom/org", "org", "https://dev.azure.com/org"},
      {"https://\xEF\xBD\x84\xEF\xBD\x85\xEF\xBD\x96.azure.com/org", "org", "https://dev.azure.com/org"},
      {"https://dev.azure.com/x/../org/_apis", "org", "https://dev.azure.com/org/_apis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Recorder r;
    auto state = r.state();
    state->org_tenants[c.key] = "t-" + c.key;
    Request request = get(c.url);
    request.method = HttpMethod::POST;
    request.body = "{}";
    request.content_type = "application/json";
    auto result = authorized_send(*state, request);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, (Response{200, "application/json", "{}"}));
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0].url, c.sent.empty() ? c.url : c.sent);
    EXPECT_EQ(r.sent[0].tid, "t-" + c.key);
  }
}

TEST(AuthorizedSendTest, OtherStatusesAreAnswersWithoutARepeat) {
  for (std::uint16_t status : {200, 204, 301, 400, 403, 404, 500}) {
    SCOPED_TRACE(status);
    Recorder r;
    r.answers.push_back(answer(status, "other-tenant"));
    auto state = r.state();
    auto result = authorized_send(*state, get("https://dev.azure.com/org/_apis"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (Response{status, "application/json", "{\"status\":" + std::to_string(status) + "}"}));
    EXPECT_EQ(r.sent.size(), 1u);
    EXPECT_TRUE(state->org_tenants.empty());
  }
}

TEST(AuthorizedSendTest, RefusedTokenForTheSameTenantIsReplacedOnce) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> resource_tenant;  // names the token's own tenant, or none
  };
  for (const auto& c : {Case{401, std::nullopt}, Case{203, std::nullopt}, Case{401, "home"}, Case{203, "home"},
                        Case{401, "--debug"}}) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.resource_tenant.value_or("(none)"));
    Recorder r;
    r.answers = {answer(c.status, c.resource_tenant), answer(c.status, c.resource_tenant)};
    auto state = r.state();
    auto result = authorized_send(*state, get("https://dev.azure.com/org/_apis"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, c.status);  // the second refusal is the result
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_NE(r.sent[0].token, r.sent[1].token);
    EXPECT_EQ(r.sent[1].tid, "home");
    EXPECT_EQ(r.provider_runs, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    EXPECT_TRUE(state->org_tenants.empty());
  }
}

TEST(AuthorizedSendTest, AnotherTenantIsRecordedForTheOrganization) {
  for (std::uint16_t status : {401, 203}) {
    SCOPED_TRACE(status);
    Recorder r;
    r.answers = {answer(status, "t-9"), answer(200)};
    auto state = r.state();
    auto result = authorized_send(*state, get("https://dev.azure.com/Org/_apis/a"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 200);
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[0].tid, "home");
    EXPECT_EQ(r.sent[1].tid, "t-9");
    EXPECT_EQ(state->org_tenants, (std::map<std::string, std::string>{{"Org", "t-9"}}));

    // Later requests for the organization, and its token, start with that tenant.
    ASSERT_TRUE(authorized_send(*state, get("https://dev.azure.com/Org/_apis/b")).has_value());
    EXPECT_EQ(r.sent.back().tid, "t-9");
    EXPECT_EQ(jwt_claims(*token_for_org(*state, "Org"))["tid"], "t-9");
    // Other organizations keep the default tenant.
    ASSERT_TRUE(authorized_send(*state, get("https://dev.azure.com/other/_apis")).has_value());
    EXPECT_EQ(r.sent.back().tid, "home");
    EXPECT_EQ(r.provider_runs, (std::vector<std::optional<std::string>>{std::nullopt, "t-9"}));
  }
}

TEST(AuthorizedSendTest, TheTenantStaysRecordedWhenTheRepeatFails) {
  Recorder r;
  Error lost = make_error(ErrorKind::external, "Could not reach Azure DevOps: connection failed");
  r.answers = {answer(401, "t-9"), std::unexpected(lost)};
  auto state = r.state();
  auto result = authorized_send(*state, get("https://org.visualstudio.com/_apis"));
  EXPECT_EQ(result.error(), lost);
  EXPECT_EQ(state->org_tenants.at("org"), "t-9");
  ASSERT_TRUE(authorized_send(*state, get("https://org.visualstudio.com/_apis")).has_value());
  EXPECT_EQ(r.sent.back().tid, "t-9");
  EXPECT_EQ(r.sent.size(), 3u);
}

TEST(AuthorizedSendTest, UnreadableClaimsCountAsAnotherTenant) {
  Recorder r;
  r.unreadable_claims = true;
  r.answers = {answer(401, "home"), answer(200)};
  auto state = r.state();
  ASSERT_TRUE(authorized_send(*state, get("https://dev.azure.com/org")).has_value());
  EXPECT_EQ(state->org_tenants.at("org"), "home");
  EXPECT_EQ(r.provider_runs, (std::vector<std::optional<std::string>>{std::nullopt, "home"}));
}

TEST(AuthorizedSendTest, FailuresPassThroughUnchanged) {
  {
    Recorder r;
    Error cut = make_error(ErrorKind::external, "Azure DevOps' answer was cut short: timeout: global");
    r.answers = {std::unexpected(cut)};
    auto state = r.state();
    EXPECT_EQ(authorized_send(*state, get("https://dev.azure.com/org")).error(), cut);
    EXPECT_EQ(r.sent.size(), 1u);
  }
  {
    Error signed_out = make_error(ErrorKind::not_signed_in, "Not logged in to Azure CLI.", {"Run: az login"});
    bool sent = false;
    auto state = make_auth_state(
        std::nullopt, [&](const std::optional<std::string>&) -> Result<CachedToken> { return std::unexpected(signed_out); },
        [&](const Request&, const std::string&) -> Result<HttpAnswer> {
          sent = true;
          return answer(200);
        });
    EXPECT_EQ(authorized_send(*state, get("https://dev.azure.com/org")).error(), signed_out);
    EXPECT_FALSE(sent);
  }
}

TEST(AuthorizedSendConcurrencyTest, ParallelRequestsShareOneTokenRunAndOneTenantRecord) {
  // Azure DevOps refuses every token but one of tenant t-9.
  Recorder r;
  std::atomic<int> sends{0};
  auto state = make_auth_state(std::nullopt, r.provider(), [&](const Request&, const std::string& token) {
    ++sends;
    return jwt_claims(token)["tid"] == "t-9" ? answer(200) : answer(401, "t-9");
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      auto result = authorized_send(*state, get("https://dev.azure.com/org/_apis"));
      if (result.has_value() && result->status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(state->org_tenants.at("org"), "t-9");
  // One run for the default tenant and one for t-9, however the threads met.
  EXPECT_EQ(r.provider_runs, (std::vector<std::optional<std::string>>{std::nullopt, "t-9"}));
  EXPECT_GE(sends.load(), 16);
  EXPECT_LE(sends.load(), 32);
}

}  // namespace
}  // namespace zelk
