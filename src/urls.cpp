/*
 * Reads Azure DevOps links and git remotes through the WHATWG URL parser and picks out the
 * organization, the project path and work-item ids. parse_remote rewrites an scp-like remote into
 * an ssh URL before parsing. ado_url_parts sorts a parsed URL by its host and strips the
 * organization, plus a leading "v3" or "DefaultCollection" segment where the host calls for it.
 * parse_work_item_link chains parse_remote, ado_url_parts and parse_id. Every host test goes
 * through is_subdomain_of, which needs a dot and at least one character before the domain.
 */
#include "urls.hpp"

#include <charconv>

namespace zelk {

namespace {

// A user or host part holding "/", a space or a tab is not taken as scp-like, so the text is
// parsed as written.
bool has_blank(std::string_view s) { return s.find_first_of("/ \t") != std::string_view::npos; }

}  // namespace

bool is_subdomain_of(std::string_view host, std::string_view domain) {
  // Example: "org.visualstudio.com" (20 chars) against "visualstudio.com" (16): 20 > 17, the
  // suffix matches and index 3 is '.', so true. "visualstudio.com" and ".visualstudio.com" fail
  // the length test.
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool is_request_host(std::string_view host) {
  // The legacy domain counts only through its sub-domains; "ssh.dev.azure.com" passes as a
  // sub-domain of the service host.
  return host == kServiceHost || is_subdomain_of(host, kServiceHost) || is_subdomain_of(host, kLegacyDomain);
}

bool looks_like_link(std::string_view text) {
  // Nothing after the scheme is checked.
  std::string lowered = ascii_lower(trim_white_space(text));
  return lowered.starts_with("http://") || lowered.starts_with("https://");
}

std::optional<std::uint64_t> parse_id(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.starts_with('#')) t.remove_prefix(1);
  // An empty text or a lone "#" gives none.
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // A value above 2^64-1 makes from_chars fail, giving none; "007" parses to 7, and 0 is refused.
  if (ec != std::errc() || ptr != t.data() + t.size() || value == 0) return std::nullopt;
  return value;
}

std::optional<url::Url> parse_remote(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.find("://") == std::string_view::npos) {
    auto at = t.find('@');
    if (at != std::string_view::npos) {
      std::string_view user = t.substr(0, at), rest = t.substr(at + 1);
      auto colon = rest.find(':');
      if (colon != std::string_view::npos) {
        std::string_view host = rest.substr(0, colon), path = rest.substr(colon + 1);
        if (!user.empty() && !host.empty() && !path.empty() && !has_blank(user) && !has_blank(host)) {
          std::string rewritten = "ssh://";
          rewritten.append(user).append("@").append(host).append("/").append(path);
          return url::parse(rewritten);
        }
      }
    }
  }
  // A rewritten text that fails to parse gives none and never reaches this line.
  return url::parse(t);
}

std::vector<std::string> path_segments(const url::Url& u) {
  std::vector<std::string> out;
  std::string path = u.pathname();
  std::size_t start = 0;
  // The "<=" lets the piece after the last "/" be read; empty pieces are skipped, so "/a//b%20c/"
  // gives "a" and "b c".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Each piece is decoded on its own, so "%2F" becomes a "/" inside one segment, not a split.
    if (end > start) out.push_back(url::utf8_lossy(url::percent_decode(std::string_view(path).substr(start, end - start))));
    start = end + 1;
  }
  return out;
}

std::optional<AdoUrlParts> ado_url_parts(const url::Url& u) {
  if (!u.has_host()) return std::nullopt;
  // Lower-casing matters for the ssh scheme, whose opaque host keeps its case.
  std::string host = ascii_lower(u.host);
  std::vector<std::string> segments = path_segments(u);
  AdoUrlParts parts;
  if (host == kServiceHost) {
    if (segments.empty()) return std::nullopt;
    parts.org = segments.front();
    segments.erase(segments.begin());
  } else if (host == kSshHost) {
    // The first segment must be exactly "v3"; both it and the organization are removed.
    if (segments.size() < 2 || segments[0] != "v3") return std::nullopt;
    parts.org = segments[1];
    segments.erase(segments.begin(), segments.begin() + 2);
  } else if (is_subdomain_of(host, kLegacyDomain)) {
    // "org.visualstudio.com" gives "org"; "a.b.visualstudio.com" gives "a.b", refused next.
    parts.org = host.substr(0, host.size() - kLegacyDomain.size() - 1);
    if (parts.org.empty() || parts.org.find('.') != std::string::npos) return std::nullopt;
    if (!segments.empty() && ascii_lower(segments.front()) == "defaultcollection") segments.erase(segments.begin());
  } else {
    return std::nullopt;
  }
  parts.segments = std::move(segments);
  return parts;
}

std::optional<WorkItemLink> parse_work_item_link(std::string_view text) {
  auto u = parse_remote(text);
  if (!u) return std::nullopt;
  auto parts = ado_url_parts(*u);
  if (!parts) return std::nullopt;
  const auto& seg = parts->segments;
  std::size_t at = 0;
  while (at < seg.size() && seg[at] != "_workitems") ++at;
  // A "_workitems" first segment leaves no project, so it is refused.
  if (at == seg.size() || at == 0) return std::nullopt;

  std::optional<std::uint64_t> id;
  // With "edit" present but no valid id after it, the query is not consulted.
  if (at + 2 < seg.size() && seg[at + 1] == "edit") {
    id = parse_id(seg[at + 2]);
  } else if (u->query) {
    for (const auto& [name, value] : url::form_urlencoded_parse(*u->query)) {
      if (name == "id") {
        id = parse_id(value);
        break;
      }
    }
  }
  if (!id) return std::nullopt;

  std::string project;
  // Segments ["A", "B", "_workitems", ...] give the project "A/B".
  for (std::size_t i = 0; i < at; ++i) {
    if (i > 0) project += '/';
    project += seg[i];
  }
  return WorkItemLink{parts->org, project, *id};
}

std::optional<std::string> api_host(std::string_view text) {
  auto u = url::parse(text);
  if (!u || !u->has_host() || u->scheme != "https") return std::nullopt;
  std::string host = ascii_lower(u->host);
  // Unlike is_request_host, the SSH host and other sub-domains of the service host are refused.
  if (host == kServiceHost || is_subdomain_of(host, kLegacyDomain)) return host;
  return std::nullopt;
}

}  // namespace zelk
