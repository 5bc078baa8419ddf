// The HTTP transport: the one place where the program speaks HTTP. An agent
// (HTTP/1.1 over TLS, a pool of kept-alive connections, the proxy from the
// environment) and `http_send`, which performs one Request with a token.
#pragma once

#include "ado/proxy.hpp"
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

// The tenant named by an x-vss-resourcetenant value, or nullopt when unusable.
std::optional<std::string> resource_tenant_from_header(std::string_view value);

// Every byte of an invalid or cut-off UTF-8 sequence becomes one "?".
std::string replace_invalid_utf8(std::string_view bytes);

// Idle connections kept: for one host and port, and in all.
inline constexpr std::size_t kIdlePerHost = 3;
inline constexpr std::size_t kIdleTotal = 10;

// The connection pool (ado/http_pool.hpp).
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

// Performs one Request with the token through the agent's pool. Running out
// of memory on the way, the answer's body included, throws std::bad_alloc.
Result<HttpAnswer> http_send(HttpAgent& agent, const Request& request, const std::string& token);

// The transport made of an agent and http_send.
Transport transport_for(std::shared_ptr<HttpAgent> agent);

}  // namespace zelk
