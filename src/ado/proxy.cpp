#include "ado/proxy.hpp"

#include "ado/curl_loader.hpp"
#include "ado/curl_url.hpp"
#include "ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace zelk {

namespace {

std::optional<ProxySetting> parse_proxy(const std::string& value) {
  std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse; the allowed list below is what actually
  // restricts it.
  auto parts = parse_url(text, CURLU_NON_SUPPORT_SCHEME);
  if (!parts) return std::nullopt;
  static constexpr std::array<std::string_view, 6> kSchemes{"http",    "https",  "socks4",
                                                            "socks4a", "socks5", "socks5h"};
  if (std::find(kSchemes.begin(), kSchemes.end(), parts->scheme) == kSchemes.end()) return std::nullopt;
  // With no port given, http gets 80, https gets 443, and every socks scheme gets 1080.
  if (parts->port.empty()) parts->port = parts->scheme == "http" ? "80" : parts->scheme == "https" ? "443" : "1080";
  ProxySetting proxy;
  // Only scheme, host and port are kept; any path, query or credentials in the value are left out
  // of url.
  proxy.url = fmt::format("{}://{}:{}", parts->scheme, parts->host, parts->port);
  // Set when either half is non-empty, so a user without a password still counts.
  proxy.has_credentials = !parts->user.empty() || !parts->password.empty();
  proxy.user = std::move(parts->user);
  proxy.password = std::move(parts->password);
  return proxy;
}

std::vector<std::string> no_proxy_entries(std::string_view list) {
  std::vector<std::string> entries;
  while (true) {
    auto comma = list.find(',');
    // With no comma left, substr(0, npos) takes the rest of the list; blank entries such as the
    // middle of "a,,b" are dropped, so " .Corp.LAN , ,*" gives [".corp.lan", "*"].
    auto entry = trim_blanks(list.substr(0, comma));
    if (!entry.empty()) entries.push_back(ascii_lower(entry));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return entries;
}

}  // namespace

std::optional<ProxySetting> proxy_from_env(const EnvLookup& lookup) {
  static constexpr std::array<std::string_view, 6> kNames{"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY",
                                                          "https_proxy", "HTTP_PROXY", "http_proxy"};
  std::optional<ProxySetting> proxy;
  for (auto name : kNames) {
    auto value = lookup(name);
    if (!value) continue;
    proxy = parse_proxy(*value);
    if (proxy) break;
  }
  if (!proxy) return std::nullopt;
  // The exception list is read only once a proxy was found. no_proxy is consulted only when
  // NO_PROXY is unset, even if NO_PROXY is empty.
  auto exceptions = lookup("NO_PROXY");
  if (!exceptions) exceptions = lookup("no_proxy");
  if (exceptions) proxy->no_proxy = no_proxy_entries(*exceptions);
  return proxy;
}

bool no_proxy_matches(const std::vector<std::string>& entries, std::string_view host) {
  std::string h = ascii_lower(host);
  for (const auto& entry : entries) {
    if (entry == "*" || entry == h) return true;
    // A suffix entry needs its leading dot and a strictly longer host: ".lan" matches "a.lan" but
    // not "lan". A lone "." never matches.
    if (entry.size() > 1 && entry.front() == '.' && h.size() > entry.size() && h.ends_with(entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace zelk
