// Signing Azure DevOps requests: the per-process sign-in state with its token
// cache per tenant, the authorized send that keeps requests on Azure DevOps,
// and the sign-in retry.
#pragma once

#include "ado/az.hpp"
#include "ado/http.hpp"
#include "backend.hpp"
#include "error.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace zelk {

// Gets a new token for a tenant (none: the Azure CLI's default tenant).
using TokenProvider = std::function<Result<CachedToken>(const std::optional<std::string>& tenant)>;
// Whole Unix seconds now.
using UnixClock = std::function<std::uint64_t()>;

// A run of the token provider for one tenant, which other callers for that
// tenant wait for.
struct TokenRun {
  bool done = false;
  Result<CachedToken> outcome = std::unexpected(Error{});
  std::exception_ptr thrown;  // what the provider threw instead (bad_alloc, say)
};

// One per process that sends requests: the in-process backend's, or the daemon's.
// The lock guards `tokens`, `org_tenants`, `profile_time` and `runs`; it is
// held for look-ups and updates only, never while the Azure CLI runs or a
// request is on the wire. A caller whose tenant has a run under way waits for
// that run (on `run_ended`); a caller whose token is cached never waits.
struct AuthState {
  std::optional<std::filesystem::path> profile_path;  // the Azure CLI's azureProfile.json
  TokenProvider token_provider;
  Transport transport;
  UnixClock now = unix_now;

  std::mutex lock;
  std::map<std::string, CachedToken> tokens;        // by tenant; "" is the default tenant
  std::map<std::string, std::string> org_tenants;   // organization key to tenant
  std::optional<std::filesystem::file_time_type> profile_time;
  std::map<std::string, std::shared_ptr<TokenRun>> runs;  // by tenant: provider runs under way
  std::condition_variable run_ended;
};

using SharedAuthState = std::shared_ptr<AuthState>;

// The state of the program: the profile from AZURE_CONFIG_DIR (else .azure under
// HOME) read from the process environment, az_token, a new transport. Never fails.
SharedAuthState new_auth_state();
// A state with the given seams (tests inject the token provider, transport and clock).
SharedAuthState make_auth_state(std::optional<std::filesystem::path> profile_path, TokenProvider token_provider,
                                Transport transport, UnixClock now = unix_now);

// azureProfile.json in AZURE_CONFIG_DIR when set (an empty value included), else
// in .azure under the home folder; none when neither is known.
std::optional<std::filesystem::path> azure_profile_path(const std::optional<std::string>& azure_config_dir,
                                                        const std::optional<std::string>& home);

// Empties the token cache when the profile file's modification time changed.
void drop_stale_tokens(AuthState& state);
// A cached token that is valid for more than 300 more seconds and is not the
// rejected one, else a new one from the provider (one run for all callers of
// the tenant that wait meanwhile; they share its outcome, or what it throws).
Result<CachedToken> token_for_tenant(AuthState& state, const std::string& tenant,
                                     const std::optional<std::string>& rejected);
// A token for the organization's recorded tenant, else the default tenant.
Result<std::string> token_for_org(AuthState& state, const std::string& org);
// What can be said about the sign-in of the default tenant; never fails.
AuthStatus auth_status(AuthState& state);

// Performs a request on Azure DevOps only: checks the destination, signs it
// with a token for the organization's tenant and repeats it once on a 401 or
// 203 (with the tenant that Azure DevOps names, when it names another).
// Any answer that arrives is a Response; a refused URL sends nothing.
Result<Response> authorized_send(AuthState& state, const Request& request);

struct SentAnswer {
  HttpAnswer answer;
  std::string token;
};
// A token for the tenant (never the rejected one), then the transport.
Result<SentAnswer> send_with_tenant(AuthState& state, const Request& request, const std::string& tenant,
                                    const std::optional<std::string>& rejected);

// Writes Unix seconds as YYYY-MM-DDTHH:MM:SSZ (UTC).
std::string utc_timestamp(std::uint64_t unix_seconds);

// Runs the interactive sign-in for a tenant (none: the default tenant).
using SignIn = std::function<Status(const std::optional<std::string>& tenant)>;

// The sign-in memory of one backend: whether it may sign in, and the outcome of
// every sign-in already run in this process, by tenant ("" for none).
class LoginMemo {
 public:
  LoginMemo(SignIn sign_in, bool may_sign_in) : sign_in_(std::move(sign_in)), may_sign_in_(may_sign_in) {}
  LoginMemo(const LoginMemo&) = delete;
  LoginMemo& operator=(const LoginMemo&) = delete;

  bool may_sign_in() const { return may_sign_in_; }
  // The stored outcome for the tenant, or the outcome of signing in now (the
  // lock is held while the sign-in runs, so concurrent callers wait for it).
  Status outcome_for(const std::string& tenant);

 private:
  SignIn sign_in_;
  bool may_sign_in_;
  std::mutex lock_;
  std::map<std::string, Status> outcomes_;
};

// Runs the operation; when it fails with "not_signed_in" and the memo may sign
// in, signs in (at most once per tenant in the process) and runs it again, at
// most once more per tenant in this call.
template <class Operation>
auto with_sign_in_retry(LoginMemo& memo, Operation&& operation) -> decltype(operation()) {
  std::set<std::string> tried;
  for (;;) {
    auto result = operation();
    if (result.has_value()) return result;
    const Error& error = result.error();
    if (error.kind != ErrorKind::not_signed_in || !memo.may_sign_in()) return result;
    std::string tenant = error.tenant.value_or("");
    if (!tried.insert(tenant).second) return result;
    ZELK_TRY(memo.outcome_for(tenant));
  }
}

}  // namespace zelk
