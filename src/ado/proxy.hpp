// The proxy of the HTTP transport, read from the environment, and the hosts
// that go around it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// The proxy taken from the environment.
struct ProxySetting {
  std::string url;       // "scheme://host:port", without credentials; https: TLS to the proxy
  std::string user;      // percent-decoded; empty when the address has none
  std::string password;  // percent-decoded
  bool has_credentials = false;
  std::vector<std::string> no_proxy;  // entries, trimmed and lower-cased; "*" for every host

  bool operator==(const ProxySetting&) const = default;
};

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The first usable proxy of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy,
// HTTP_PROXY, http_proxy (a value that is no proxy address is skipped), with the
// exceptions of NO_PROXY (or no_proxy when NO_PROXY is not set).
std::optional<ProxySetting> proxy_from_env(const EnvLookup& lookup);

// Whether a host (compared lower-cased) goes around the proxy: an entry "*",
// the exact host name, or a ".suffix" the host ends with.
bool no_proxy_matches(const std::vector<std::string>& entries, std::string_view host);

}  // namespace zelk
