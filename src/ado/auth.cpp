#include "ado/auth.hpp"

#include "url/url.hpp"
#include "urls.hpp"

#include <fmt/format.h>

namespace zelk {

namespace {

// The name of the organization in the organization-to-tenant map: the
// sub-domain of the legacy domain, else the path's first segment as written.
std::string organization_key(const url::Url& url, const std::string& host) {
  if (is_subdomain_of(host, kLegacyDomain)) return host.substr(0, host.size() - kLegacyDomain.size() - 1);
  if (url.has_opaque_path || url.path.empty()) return "";
  return url.path.front();
}

Response response_of(HttpAnswer&& answer) {
  return Response{answer.status, std::move(answer.content_type), std::move(answer.body)};
}

// Whether the token's "tid" claim is exactly this tenant.
bool token_has_tenant(const std::string& token, const std::string& tenant) {
  return text_member(jwt_claims(token), "tid") == tenant;
}

}  // namespace

std::optional<std::filesystem::path> azure_profile_path(const std::optional<std::string>& azure_config_dir,
                                                        const std::optional<std::string>& home) {
  std::filesystem::path folder;
  if (azure_config_dir)
    folder = *azure_config_dir;
  else if (home)
    folder = std::filesystem::path(*home) / ".azure";
  else
    return std::nullopt;
  // An empty folder gives the bare file name, relative to the working folder.
  return folder / "azureProfile.json";
}

SharedAuthState make_auth_state(std::optional<std::filesystem::path> profile_path, TokenProvider token_provider,
                                Transport transport, UnixClock now) {
  auto state = std::make_shared<AuthState>();
  state->profile_path = std::move(profile_path);
  state->token_provider = std::move(token_provider);
  state->transport = std::move(transport);
  state->now = std::move(now);
  return state;
}

void drop_stale_tokens(AuthState& state) {
  if (!state.profile_path) return;
  std::optional<std::filesystem::file_time_type> seen;
  std::error_code ec;
  auto time = std::filesystem::last_write_time(*state.profile_path, ec);
  if (!ec) seen = time;
  std::lock_guard guard(state.lock);
  if (seen != state.profile_time) state.tokens.clear();
  state.profile_time = seen;
}

Result<CachedToken> token_for_tenant(AuthState& state, const std::string& tenant,
                                     const std::optional<std::string>& rejected) {
  std::unique_lock guard(state.lock);
  for (;;) {
    if (auto it = state.tokens.find(tenant); it != state.tokens.end()) {
      bool fresh = it->second.expires_on > state.now() + 300;
      if (fresh && (!rejected || it->second.token != *rejected)) return it->second;
    }
    auto running = state.runs.find(tenant);
    if (running == state.runs.end()) break;
    // Another caller is getting this tenant's token: its outcome is ours too.
    std::shared_ptr<TokenRun> run = running->second;
    state.run_ended.wait(guard, [&] { return run->done; });
    if (run->thrown) std::rethrow_exception(run->thrown);
    return run->outcome;
  }
  // A token that is still fresh stays usable by others while the new one comes.
  if (auto it = state.tokens.find(tenant); it != state.tokens.end() && it->second.expires_on <= state.now() + 300)
    state.tokens.erase(it);
  auto run = std::make_shared<TokenRun>();
  state.runs[tenant] = run;
  guard.unlock();
  // The run ends however the provider ends, so that no caller waits for it forever.
  auto end_run = [&] {
    run->done = true;
    state.runs.erase(tenant);
    state.run_ended.notify_all();
  };
  Result<CachedToken> token;
  try {
    token = state.token_provider(tenant.empty() ? std::nullopt : std::optional<std::string>(tenant));
  } catch (...) {
    guard.lock();
    run->thrown = std::current_exception();
    end_run();
    throw;
  }
  guard.lock();
  if (token)
    state.tokens[tenant] = *token;
  else
    state.tokens.erase(tenant);
  run->outcome = token;
  end_run();
  return token;
}

Result<std::string> token_for_org(AuthState& state, const std::string& org) {
  drop_stale_tokens(state);
  std::string tenant;
  {
    std::lock_guard guard(state.lock);
    if (auto it = state.org_tenants.find(org); it != state.org_tenants.end()) tenant = it->second;
  }
  auto token = ZELK_TRY(token_for_tenant(state, tenant, std::nullopt));
  return std::move(token.token);
}

AuthStatus auth_status(AuthState& state) {
  drop_stale_tokens(state);
  AuthStatus status;
  auto token = token_for_tenant(state, "", std::nullopt);
  if (!token) {
    status.error = token.error().message;
    return status;
  }
  Json claims = jwt_claims(token->token);
  status.signed_in = true;
  status.account = text_member(claims, "upn");
  if (!status.account) status.account = text_member(claims, "unique_name");
  status.tenant = text_member(claims, "tid");
  status.expires_at = utc_timestamp(token->expires_on);
  return status;
}

std::string utc_timestamp(std::uint64_t unix_seconds) {
  // Days to the Gregorian date (proleptic, from 1970-01-01).
  std::int64_t days = static_cast<std::int64_t>(unix_seconds / 86400);
  std::uint64_t rest = unix_seconds % 86400;
  std::int64_t z = days + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rest / 3600, rest / 60 % 60, rest % 60);
}

Result<SentAnswer> send_with_tenant(AuthState& state, const Request& request, const std::string& tenant,
                                    const std::optional<std::string>& rejected) {
  auto token = ZELK_TRY(token_for_tenant(state, tenant, rejected));
  auto answer = ZELK_TRY(state.transport(request, token.token));
  return SentAnswer{std::move(answer), std::move(token.token)};
}

Result<Response> authorized_send(AuthState& state, const Request& request) {
  auto parsed = url::parse(request.url);
  if (!parsed) return fail(ErrorKind::user, fmt::format("\"{}\" isn't a URL.", request.url));
  // Only https on the Azure DevOps hosts (any port), with no credentials in the
  // URL: anything else could carry the token elsewhere.
  std::string host = parsed->host_kind == url::HostKind::domain ? ascii_lower(parsed->host) : std::string();
  if (host.empty() || !is_request_host(host) || parsed->scheme != "https" || parsed->has_credentials())
    return fail(ErrorKind::user, fmt::format("zelk only sends requests to Azure DevOps, not {}.", parsed->origin()));

  // The request goes out as the URL that was checked, serialized: another
  // parser could read the original differently ("https://dev.azure.com\@evil.example/"
  // has the host dev.azure.com here, but evil.example for the HTTP client).
  std::optional<Request> normalized;
  if (std::string checked = parsed->href(); checked != request.url) {
    normalized = request;
    normalized->url = std::move(checked);
  }
  const Request& outgoing = normalized ? *normalized : request;

  drop_stale_tokens(state);
  std::string key = organization_key(*parsed, host);
  std::string tenant;
  {
    std::lock_guard guard(state.lock);
    if (auto it = state.org_tenants.find(key); it != state.org_tenants.end()) tenant = it->second;
  }

  auto first = ZELK_TRY(send_with_tenant(state, outgoing, tenant, std::nullopt));
  if (first.answer.status != 401 && first.answer.status != 203) return response_of(std::move(first.answer));

  // Refused: repeat once. A tenant id that could pass for an option of the
  // Azure CLI's command line is not taken from the answer.
  const std::optional<std::string>& named = first.answer.resource_tenant;
  bool names_tenant = named.has_value() && !named->empty() && named->front() != '-';
  Result<SentAnswer> repeat;
  if (names_tenant && !token_has_tenant(first.token, *named)) {
    std::string other = *named;
    {
      std::lock_guard guard(state.lock);
      state.org_tenants[key] = other;
    }
    repeat = send_with_tenant(state, outgoing, other, std::nullopt);
  } else {
    repeat = send_with_tenant(state, outgoing, tenant, first.token);
  }
  auto sent = ZELK_TRY(std::move(repeat));
  return response_of(std::move(sent.answer));
}

Status LoginMemo::outcome_for(const std::string& tenant) {
  std::lock_guard guard(lock_);
  if (auto it = outcomes_.find(tenant); it != outcomes_.end()) return it->second;
  Status outcome = sign_in_(tenant.empty() ? std::nullopt : std::optional<std::string>(tenant));
  outcomes_.emplace(tenant, outcome);
  return outcome;
}

}  // namespace zelk
