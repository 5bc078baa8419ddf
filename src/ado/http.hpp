// The HTTP transport: the one place where the program speaks HTTP. An agent
// (HTTP/1.1 over TLS, a pool of kept-alive connections, the proxy from the
// environment) and `http_send`, which performs one Request with a token.
#pragma once

#include "backend.hpp"
#include "error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// One answer as it arrived, whatever its status.
struct HttpAnswer {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;     // the first content-type header, as sent
  std::string body;                            // the whole body, gzip decoded
  std::optional<std::string> resource_tenant;  // from x-vss-resourcetenant, cleaned

  bool operator==(const HttpAnswer&) const = default;
};

// The transport held by an AuthState: sends a Request with an access token.
// Safe to call from any number of threads at once.
using Transport = std::function<Result<HttpAnswer>(const Request& request, const std::string& token)>;

// A transport with a new agent and connection pool; the proxy comes from the
// process environment, read once here. Never fails.
Transport new_transport();

// ---------------------------------------------------------------------------
// The parts below are the transport's workings, open for its tests.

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

// The tenant named by an x-vss-resourcetenant value, or nullopt when unusable.
std::optional<std::string> resource_tenant_from_header(std::string_view value);

// Every byte of an invalid or cut-off UTF-8 sequence becomes one "?".
std::string replace_invalid_utf8(std::string_view bytes);

class HttpAgent;

struct HttpAgentSettings {
  std::optional<ProxySetting> proxy;
  // Time from the start of a call to the last byte of the answer. The program
  // always uses the default; tests shorten it.
  std::chrono::milliseconds call_timeout{100'000};
  // How long an idle connection is kept; it is closed then, whether or not
  // another request comes. Tests shorten it.
  std::chrono::milliseconds idle_for{15'000};
};

std::shared_ptr<HttpAgent> new_http_agent(HttpAgentSettings settings);

// Performs one Request with the token through the agent's pool.
Result<HttpAnswer> http_send(HttpAgent& agent, const Request& request, const std::string& token);

// The transport made of an agent and http_send.
Transport transport_for(std::shared_ptr<HttpAgent> agent);

// Idle pooled connections: in all, and for one "host:port".
std::size_t idle_connections(HttpAgent& agent);
std::size_t idle_connections(HttpAgent& agent, std::string_view host_port);

}  // namespace zelk
