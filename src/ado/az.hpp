// The Azure CLI as the one source of access tokens and the one interactive
// sign-in, and the reading of a token's claims.
#pragma once

#include "error.hpp"
#include "json.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// One access token with its expiry in Unix seconds.
struct CachedToken {
  std::string token;
  std::uint64_t expires_on = 0;

  bool operator==(const CachedToken&) const = default;
};

// The Azure DevOps application id that tokens are asked for.
inline constexpr std::string_view kAzureDevOpsResource = "499b84ac-1321-427f-aa17-267ca6975798";

// How long one token request of the Azure CLI may run (it asks nothing of the
// user); ZELK_AZ_LIMIT_MS shortens it for tests.
inline constexpr std::chrono::milliseconds kAzTokenLimit{30'000};

// Runs `az account get-access-token` once (with --tenant when a tenant is given)
// and returns the token and its expiry. `az` is looked up on the process PATH.
Result<CachedToken> az_token(const std::optional<std::string>& tenant);
// The same with `az` looked up on the given PATH value.
Result<CachedToken> az_token_on(const std::string& path_value, const std::optional<std::string>& tenant);

// Runs `az login --output none` (with --tenant when given) at the user's terminal:
// standard input and error shared, its standard output sent to standard error.
// A note saying what is about to happen goes to standard error first.
Status az_login(const std::optional<std::string>& tenant);
Status az_login_on(const std::string& path_value, const std::optional<std::string>& tenant);

// The error for an Azure CLI that could not be started.
Error az_missing_error(const platform::SpawnFailure& failure);

// The claims of an access token (the JSON of its middle part), or null when
// they cannot be read. Never fails.
Json jwt_claims(std::string_view token);

// Whole Unix seconds now (0 before 1970).
std::uint64_t unix_now();

}  // namespace zelk
