// Azure DevOps links, ids and git remotes read into the program's values.
// Every function here is pure: no program is run, nothing fails loudly; a text
// that does not have an accepted form gives false or none.
#pragma once

#include "ascii.hpp"
#include "text.hpp"

#include "url/url.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// The three Azure DevOps host names, in lower case.
// Links and HTTPS remotes: https://kServiceHost/ORG/...
inline constexpr std::string_view kServiceHost = "dev.azure.com";
// SSH remotes: ssh://git@kSshHost/v3/ORG/PROJECT/REPO (or git@kSshHost:v3/ORG/PROJECT/REPO).
inline constexpr std::string_view kSshHost = "ssh.dev.azure.com";
// Older links and remotes: https://ORG.kLegacyDomain/...
inline constexpr std::string_view kLegacyDomain = "visualstudio.com";

// True when the host is a sub-domain of the domain ("org.visualstudio.com" of
// "visualstudio.com"); both in lower case.
bool is_subdomain_of(std::string_view host, std::string_view domain);
// True when a signed request may go to the lower-cased host: the service host,
// its sub-domains, and the sub-domains of the legacy domain.
bool is_request_host(std::string_view host);

// True when the trimmed text starts with "http://" or "https://" (any case).
bool looks_like_link(std::string_view text);
// "123", "#123", " 007 " -> the id; none for 0, signs, blanks inside, overflow.
std::optional<std::uint64_t> parse_id(std::string_view text);
// A remote URL or link; the scp-like "user@host:path" becomes "ssh://user@host/path".
std::optional<url::Url> parse_remote(std::string_view text);
// The path's non-empty segments, percent-decoded (invalid UTF-8 becomes U+FFFD).
std::vector<std::string> path_segments(const url::Url& url);

struct AdoUrlParts {
  std::string org;                    // as written (lower case for the legacy domain)
  std::vector<std::string> segments;  // the decoded path segments after the organization
};
// The organization and the remaining segments of a link or remote on one of
// the three hosts; none for any other host or form.
std::optional<AdoUrlParts> ado_url_parts(const url::Url& url);

struct WorkItemLink {
  std::string org;
  std::string project;
  std::uint64_t id = 0;
  bool operator==(const WorkItemLink&) const = default;
};
// ".../ORG/PROJECT/_workitems/edit/ID" or ".../_workitems?id=ID".
std::optional<WorkItemLink> parse_work_item_link(std::string_view text);

// The lower-cased host of an https URL on the service host or a sub-domain of
// the legacy domain (the host git may send an access token to); none otherwise.
std::optional<std::string> api_host(std::string_view text);

}  // namespace zelk
