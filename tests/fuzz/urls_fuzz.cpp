// The readers of remotes, links and ids. What they read out, written back into
// a link of the canonical form, reads as the same again.
#include "fuzz.hpp"

#include "urls.hpp"

#include <string>

using namespace zelk;
using zelk::fuzz::check;

namespace {

// Percent-encodes a name with the component set, so that the canonical links built below carry
// each organization, project and segment inside a single path segment.
std::string segment(std::string_view text) { return url::percent_encode(text, url::kComponentSet); }

void check_id(std::string_view input) {
  auto id = parse_id(input);
  if (!id) return;
  // An id that parses is positive: parse_id gives no zero.
  check(*id > 0, "an id is not zero", input);
  auto digits = std::to_string(*id);
  // The id is written back in decimal, both bare and after "#" (42 gives "42" and "#42"), and both
  // spellings must read as the same id.
  check(parse_id(digits) == id && parse_id("#" + digits) == id, "an id written out reads the same", digits, input);
}

void check_remote(std::string_view input) {
  auto remote = parse_remote(input);
  if (!remote) return;
  const std::string href = remote->href();
  if (remote->has_host()) {
    // (A URL without a host, "a:b@c:d", may serialize to a text of the scp-like form.)
    auto again = parse_remote(href);
    check(again && again->href() == href, "a remote's serialization reads as the same remote",
          again ? again->href() : "", href);
  }

  // Only remotes that ado_url_parts accepts get the canonical-link check; for any other remote the
  // run ends here.
  auto parts = ado_url_parts(*remote);
  if (!parts) return;
  check(!parts->org.empty(), "an organization is never empty", href);
  for (const auto& s : parts->segments) check(!s.empty(), "path segments are never empty", href);
  check(fuzz::is_utf8(parts->org), "an organization is UTF-8", parts->org);

  // The same parts in the service's canonical link.
  std::string link = "https://" + std::string(kServiceHost) + "/" + segment(parts->org);
  for (const auto& s : parts->segments) link += "/" + segment(s);
  auto reread = url::parse(link);
  check(reread.has_value(), "the canonical link parses", link, href);
  // Reading the canonical link must give back the same organization and segments, so encoding each
  // part and parsing it again loses nothing.
  auto reparts = ado_url_parts(*reread);
  check(reparts && reparts->org == parts->org && reparts->segments == parts->segments,
        "the canonical link has the same parts", link, href);
}

void check_work_item_link(std::string_view input) {
  auto link = parse_work_item_link(input);
  if (!link) return;
  check(link->id > 0 && !link->org.empty() && !link->project.empty(), "a work item link has every part", input);
  // The canonical form: the organization and the project encoded as segments, then
  // "/_workitems/edit/" and the id in decimal.
  std::string canonical = "https://" + std::string(kServiceHost) + "/" + segment(link->org) + "/" +
                          segment(link->project) + "/_workitems/edit/" + std::to_string(link->id);
  auto again = parse_work_item_link(canonical);
  check(again && *again == *link, "a work item link written out reads the same", canonical, input);
}

void check_api_host(std::string_view input) {
  auto host = api_host(input);
  if (!host) return;
  check(ascii_lower(*host) == *host, "an API host is lower case", *host);
  // The host, put into a link of its own, must come back unchanged from api_host.
  check(api_host("https://" + *host + "/x") == host, "an API host in a link is the same host", *host, input);
}

}  // namespace

// Each input goes through all four readers, one after another and independently; inputs over 4096
// bytes are skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::string_view input = fuzz::as_text(data, size);
  check_id(input);
  check_remote(input);
  check_work_item_link(input);
  check_api_host(input);
  return 0;
}
