/*
 * Tests the shared token cache built by `make_auth_state` from an optional CLI profile path, a
 * token provider, a transport and a clock. `token_for_tenant` reuses a tenant's cached token while
 * more than 300 seconds remain and the caller has not reported that token as rejected. Otherwise
 * it runs the provider, and concurrent callers for one tenant share a single run.
 * `drop_stale_tokens` empties the cache when the profile file appears, changes or disappears. Also
 * covered are `token_for_org`'s lookup of recorded org tenants, `auth_status` and UTC timestamp
 * formatting.
 */
#include "ado/auth.hpp"

#include "fake_az.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace zelk {
namespace {

using testing::FakeAzFolder;
using testing::jwt;


// A token provider that hands out numbered tokens and records every run.
struct FakeProvider {
  // State shared by the test and every copy of the provider lambda; `lock` guards it, and `runs`
  // records the tenant of each call in order.
  struct Shared {
    std::mutex lock;
    std::vector<std::optional<std::string>> runs;
    std::uint64_t expires_on = 100'000;
    std::optional<Error> failure;
    std::optional<std::string> fixed_token;
    std::chrono::milliseconds delay{0};
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  TokenProvider provider() const {
    return [s = shared](const std::optional<std::string>& tenant) -> Result<CachedToken> {
      // The delay comes before the lock, so an extra concurrent run would show up as an extra
      // entry in `runs`.
      if (s->delay.count() > 0) std::this_thread::sleep_for(s->delay);
      std::lock_guard guard(s->lock);
      s->runs.push_back(tenant);
      if (s->failure) return std::unexpected(*s->failure);
      // The run number in the claims makes every run's token different unless `fixed_token` is
      // set.
      std::string token = s->fixed_token.value_or(
          jwt({{"tid", tenant.value_or("home-tenant")}, {"upn", "dev@example.com"}, {"n", s->runs.size()}}));
      return CachedToken{token, s->expires_on};
    };
  }
  std::size_t run_count() const {
    std::lock_guard guard(shared->lock);
    return shared->runs.size();
  }
};

// Every request fails; these tests must never need one.
Transport no_transport() {
  return [](const Request&, const std::string&) -> Result<HttpAnswer> {
    return std::unexpected(make_error(ErrorKind::unexpected, "no transport in this test"));
  };
}

struct AuthFixture {
  FakeProvider provider;
  // Atomic because the clock lambda reads it while tests may change it.
  std::atomic<std::uint64_t> now{1000};
  SharedAuthState state;
  explicit AuthFixture(std::optional<std::filesystem::path> profile = std::nullopt)
      : state(make_auth_state(std::move(profile), provider.provider(), no_transport(), [this] { return now.load(); })) {}
};

TEST(AuthStateTest, TokensAreReusedOnlyWhenValidForMoreThan300Seconds) {
  struct Case {
    std::uint64_t expires_on;
    bool reused;
  };
  // now is 1000.
  const Case cases[] = {{1301, true}, {1300, false}, {1299, false}, {900, false}, {1000, false}, {5000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_on);
    AuthFixture f;
    f.provider.shared->expires_on = c.expires_on;
    auto first = token_for_tenant(*f.state, "", std::nullopt);
    ASSERT_TRUE(first.has_value());
    auto second = token_for_tenant(*f.state, "", std::nullopt);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(f.provider.run_count(), c.reused ? 1u : 2u);
    EXPECT_EQ(first->token == second->token, c.reused);
    // The newer token replaced the entry.
    EXPECT_EQ(f.state->tokens.at(""), *second);
  }
}

TEST(AuthStateTest, TenantsHaveTheirOwnTokens) {
  AuthFixture f;
  auto home = token_for_tenant(*f.state, "", std::nullopt);
  auto other = token_for_tenant(*f.state, "t-1", std::nullopt);
  ASSERT_TRUE(home && other);
  EXPECT_NE(home->token, other->token);
  EXPECT_EQ(*token_for_tenant(*f.state, "t-1", std::nullopt), *other);
  EXPECT_EQ(f.provider.shared->runs, (std::vector<std::optional<std::string>>{std::nullopt, "t-1"}));
}

TEST(AuthStateTest, ARejectedTokenIsNeverHandedOutAgain) {
  AuthFixture f;
  auto first = token_for_tenant(*f.state, "", std::nullopt);
  ASSERT_TRUE(first.has_value());
  // Reporting the cached token as rejected forces a new run even though it is still valid.
  auto fresh = token_for_tenant(*f.state, "", first->token);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->token, first->token);
  EXPECT_EQ(f.provider.run_count(), 2u);
  // A rejected token that is not the cached one leaves the cache alone.
  EXPECT_EQ(*token_for_tenant(*f.state, "", first->token), *fresh);
  EXPECT_EQ(f.provider.run_count(), 2u);

  // The provider answering with the refused token once more: stored and returned.
  f.provider.shared->fixed_token = "same";
  // A provider answering with the very token just refused is not retried; the answer is returned
  // and stored, which makes four runs in all.
  ASSERT_EQ(token_for_tenant(*f.state, "", fresh->token)->token, "same");
  EXPECT_EQ(token_for_tenant(*f.state, "", "same")->token, "same");
  EXPECT_EQ(f.provider.run_count(), 4u);
  EXPECT_EQ(f.state->tokens.at("").token, "same");
}

// A failed run is not cached, so each call after it runs the provider again: one success and two
// failures make three runs.
TEST(AuthStateTest, AFailedRunLeavesNoEntry) {
  AuthFixture f;
  ASSERT_TRUE(token_for_tenant(*f.state, "t", std::nullopt).has_value());
  f.now = 200'000;  // the cached token has expired
  Error signed_out = make_error(ErrorKind::not_signed_in, "Not logged in to Azure CLI.", {"Run: az login"});
  f.provider.shared->failure = signed_out;
  EXPECT_EQ(token_for_tenant(*f.state, "t", std::nullopt).error(), signed_out);
  EXPECT_FALSE(f.state->tokens.contains("t"));
  EXPECT_EQ(token_for_tenant(*f.state, "t", std::nullopt).error(), signed_out);
  EXPECT_EQ(f.provider.run_count(), 3u);
}

TEST(AuthStateTest, AChangedProfileEmptiesTheCache) {
  FakeAzFolder folder;  // a scratch folder
  auto profile = folder.dir() / "azureProfile.json";
  AuthFixture f(profile);
  // Each check drops stale tokens first and then asks whether the home tenant's token survived.
  auto cached = [&] {
    drop_stale_tokens(*f.state);
    return f.state->tokens.contains("");
  };
  ASSERT_TRUE(token_for_tenant(*f.state, "", std::nullopt).has_value());
  f.state->org_tenants["org"] = "t";
  EXPECT_TRUE(cached());  // no file, and none before
  EXPECT_TRUE(cached());

  FakeAzFolder::write(profile, "{}");
  EXPECT_FALSE(cached());  // the file appeared
  ASSERT_TRUE(token_for_tenant(*f.state, "", std::nullopt).has_value());
  EXPECT_TRUE(cached());  // unchanged

  // Moving the modification time by 5 seconds counts as a change even though the content is the
  // same.
  std::filesystem::last_write_time(profile, std::filesystem::last_write_time(profile) + std::chrono::seconds(5));
  EXPECT_FALSE(cached());  // modified
  ASSERT_TRUE(token_for_tenant(*f.state, "", std::nullopt).has_value());
  std::filesystem::remove(profile);
  EXPECT_FALSE(cached());  // removed
  // Emptying the cache leaves the recorded org tenants alone.
  EXPECT_EQ(f.state->org_tenants.at("org"), "t");  // the tenants stay

  // Without a profile path the cache is never emptied.
  AuthFixture without;
  ASSERT_TRUE(token_for_tenant(*without.state, "", std::nullopt).has_value());
  drop_stale_tokens(*without.state);
  EXPECT_TRUE(without.state->tokens.contains(""));
}

TEST(AuthStateTest, ProfilePath) {
  using P = std::optional<std::filesystem::path>;
  // An explicit config folder is joined with the profile name (a trailing slash makes no
  // difference, and empty gives a relative name). Otherwise the home folder's `.azure` is used,
  // and with neither there is no path.
  EXPECT_EQ(azure_profile_path("/cfg", "/home/u"), P("/cfg/azureProfile.json"));
  EXPECT_EQ(azure_profile_path("/cfg/", std::nullopt), P("/cfg/azureProfile.json"));
  EXPECT_EQ(azure_profile_path("", "/home/u"), P("azureProfile.json"));
  EXPECT_EQ(azure_profile_path(std::nullopt, "/home/u"), P("/home/u/.azure/azureProfile.json"));
  EXPECT_EQ(azure_profile_path(std::nullopt, std::nullopt), std::nullopt);
}

TEST(AuthStateTest, TokenForOrgUsesTheRecordedTenant) {
  AuthFixture f;
  f.state->org_tenants["contoso"] = "t-7";
  auto token = token_for_org(*f.state, "contoso");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(jwt_claims(*token)["tid"], "t-7");
  // "Contoso" has no recorded tenant, so the provider runs without one.
  ASSERT_TRUE(token_for_org(*f.state, "Contoso").has_value());  // keys are exact text
  EXPECT_EQ(f.provider.shared->runs, (std::vector<std::optional<std::string>>{"t-7", std::nullopt}));
}

TEST(AuthStateTest, AuthStatus) {
  AuthFixture f;
  f.provider.shared->expires_on = 2'000'000'000;
  f.provider.shared->fixed_token = jwt({{"unique_name", "old@example.com"}, {"upn", "dev@example.com"}, {"tid", "t"}});
  // The account comes from `upn` before `unique_name`, and `expiresAt` is the token's `expires_on`
  // formatted by `utc_timestamp`.
  EXPECT_EQ(auth_status(*f.state), (AuthStatus{true, "dev@example.com", "t", "2033-05-18T03:33:20Z", std::nullopt}));

  AuthFixture unique;
  // A non-string `upn` falls back to `unique_name`; with no `tid` the tenant is absent.
  unique.provider.shared->fixed_token = jwt({{"unique_name", "old@example.com"}, {"upn", 5}});
  EXPECT_EQ(auth_status(*unique.state),
            (AuthStatus{true, "old@example.com", std::nullopt, "1970-01-02T03:46:40Z", std::nullopt}));

  AuthFixture opaque;
  opaque.provider.shared->fixed_token = "not-a-jwt";
  // A token that is not a JWT still counts as signed in, with no account or tenant.
  EXPECT_EQ(auth_status(*opaque.state), (AuthStatus{true, std::nullopt, std::nullopt, "1970-01-02T03:46:40Z", std::nullopt}));

  AuthFixture out;
  out.provider.shared->failure = make_error(ErrorKind::not_signed_in, "Not logged in to Azure CLI.", {"Run: az login"});
  auto status = auth_status(*out.state);
  // A failed run gives signed-out status carrying only the error's message.
  EXPECT_EQ(status, (AuthStatus{false, std::nullopt, std::nullopt, std::nullopt, "Not logged in to Azure CLI."}));
  EXPECT_EQ(dump_json(auth_status_to_json(status)),
            R"({"signedIn":false,"account":null,"tenant":null,"expiresAt":null,"error":"Not logged in to Azure CLI."})");
}

TEST(AuthStateTest, UtcTimestamps) {
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(951'782'400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_timestamp(1'709'251'199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(utc_timestamp(253'402'300'799), "9999-12-31T23:59:59Z");
  // Years past four digits are written in full, and the largest 64-bit second count still formats.
  EXPECT_EQ(utc_timestamp(253'402'300'800), "10000-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(18'446'744'073'709'551'615ULL), "584554051223-11-09T07:00:15Z");
}

TEST(AuthStateConcurrencyTest, SixteenThreadsCauseOneProviderRun) {
  AuthFixture f;
  f.provider.shared->delay = std::chrono::milliseconds(50);
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = token_for_tenant(*f.state, "", std::nullopt).value().token; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.provider.run_count(), 1u);
  for (const auto& token : got) EXPECT_EQ(token, got.front());
}

TEST(AuthStateConcurrencyTest, SixteenThreadsCauseOneAzRun) {
  FakeAzFolder az;
  az.configure({{"delay_seconds", 0.3}});
  auto path_value = az.path_value();
  // `az_token_on` runs the fake CLI found on `path_value`; with its 0.3 s delay, sixteen org
  // lookups still cause one CLI call.
  auto state = make_auth_state(
      std::nullopt, [path_value](const std::optional<std::string>& tenant) { return az_token_on(path_value, tenant); },
      no_transport());
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = token_for_org(*state, "org").value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(az.calls().size(), 1u);
  for (const auto& token : got) EXPECT_EQ(token, got.front());
}

TEST(AuthStateConcurrencyTest, ACachedTokenNeverWaitsForAnotherCallersRun) {
  // The provider hangs for every run but the first until the test lets it go.
  std::mutex lock;
  std::condition_variable changed;
  int runs = 0, waiting = 0;
  bool released = false;
  auto state = make_auth_state(
      std::nullopt,
      [&](const std::optional<std::string>& tenant) -> Result<CachedToken> {
        std::unique_lock guard(lock);
        int run = ++runs;
        if (run > 1) {
          ++waiting;
          changed.notify_all();
          changed.wait(guard, [&] { return released; });
        }
        return CachedToken{"token-" + tenant.value_or("") + "-" + std::to_string(run), 100'000};
      },
      no_transport(), [] { return std::uint64_t{1000}; });
  // The first run returns at once and fills the cache with "token--1" for the home tenant.
  ASSERT_EQ(token_for_tenant(*state, "", std::nullopt).value().token, "token--1");

  // One caller refuses the cached token and another asks for a new tenant:
  // both runs hang, and two more callers of each wait for them.
  std::vector<std::thread> hung;
  std::vector<std::string> got(6);
  hung.emplace_back([&] { got[0] = token_for_tenant(*state, "", std::string("token--1")).value().token; });
  hung.emplace_back([&] { got[1] = token_for_tenant(*state, "other", std::nullopt).value().token; });
  {
    std::unique_lock guard(lock);
    // Both hanging runs have started before more callers join, so those callers wait on runs
    // already under way.
    changed.wait(guard, [&] { return waiting == 2; });
  }
  for (std::size_t i = 2; i < 4; ++i)
    hung.emplace_back([&, i] { got[i] = token_for_tenant(*state, "other", std::nullopt).value().token; });
  hung.emplace_back([&] { got[4] = token_for_tenant(*state, "", std::string("token--1")).value().token; });

  // Meanwhile the cached token is handed out at once, to any number of callers.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(token_for_tenant(*state, "", std::nullopt).value().token, "token--1");
  EXPECT_TRUE(auth_status(*state).signed_in);

  {
    std::lock_guard guard(lock);
    released = true;
  }
  changed.notify_all();
  for (auto& t : hung) t.join();
  // Three runs in all: the first, the refresh after the rejection, and the new tenant's run. Every
  // other caller shared one of these.
  EXPECT_EQ(runs, 3);
  // The fifth caller rejected the same token and so shared the refresh's result.
  EXPECT_EQ(got[0], got[4]);
  EXPECT_NE(got[0], "token--1");
  EXPECT_EQ(got[1], got[2]);
  EXPECT_EQ(got[1], got[3]);
  EXPECT_EQ(token_for_tenant(*state, "", std::nullopt).value().token, got[0]);
}

TEST(AuthStateConcurrencyTest, AProviderRunThatThrowsEndsForItsWaitersAndLeavesNoRunBehind) {
  // The provider throws (out of memory, say) until `throws` is cleared; the
  // first run lets a second caller arrive before it throws.
  std::atomic<bool> throws{true};
  std::atomic<int> runs{0};
  auto state = make_auth_state(
      std::nullopt,
      [&](const std::optional<std::string>&) -> Result<CachedToken> {
        // The first run sleeps so the second caller arrives while it is still running.
        if (++runs == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (throws) throw std::bad_alloc();
        return CachedToken{"token", 100'000};
      },
      no_transport(), [] { return std::uint64_t{1000}; });

  // Each call on its own thread, so that one that never ends fails the test
  // rather than hanging it; the state outlives a thread left waiting.
  auto call = [state] {
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> outcome = done->get_future();
    std::thread([state, done] {
      try {
        done->set_value(token_for_tenant(*state, "", std::nullopt).value().token);
      } catch (const std::bad_alloc&) {
        done->set_value("bad_alloc");
      }
    }).detach();
    return outcome;
  };
  auto first = call();
  while (runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto second = call();
  const auto deadline = std::chrono::seconds(10);
  ASSERT_EQ(first.wait_for(deadline), std::future_status::ready);
  ASSERT_EQ(second.wait_for(deadline), std::future_status::ready);
  // The exception reaches both the caller that ran the provider and the one waiting on it.
  EXPECT_EQ(first.get(), "bad_alloc");
  EXPECT_EQ(second.get(), "bad_alloc");

  throws = false;
  // With no failed run left behind, a later call runs the provider anew and succeeds.
  auto third = call();
  ASSERT_EQ(third.wait_for(deadline), std::future_status::ready);
  EXPECT_EQ(third.get(), "token");
}

}  // namespace
}  // namespace zelk
