#include "ado/client.hpp"

#include "unicode.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace zelk {

namespace {

constexpr std::string_view kDefaultApiVersion = "7.1";
constexpr std::string_view kRefusedHint =
    "The account az is signed in as may lack access to this organization \u2014 check: zelk auth status";

// The top-level string "message" of a JSON object answer, if any, exactly as
// the service wrote it: programs get it so; the error's rendering for a person
// keeps it on one line.
std::optional<std::string> server_message(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::nullopt;
  return text_member(*parsed, "message");
}

// The URL's path, still percent-encoded; the whole text when it does not parse.
std::string path_of(const std::string& url_text) {
  auto parsed = url::parse(url_text);
  if (!parsed) return url_text;
  return parsed->pathname();
}

// Whether the organization URL ends, after its host, in one plain path
// segment: the organization, which has to reach the service as written. A
// name empty or of dots, holding a separator, query, fragment or escape, or a
// control byte that the URL parser would drop, would address requests elsewhere.
bool has_one_plain_segment(std::string_view org_url) {
  const auto authority = org_url.find("://");
  if (authority == std::string_view::npos) return false;
  const auto path = org_url.find_first_of("/\\?#", authority + 3);
  if (path == std::string_view::npos || org_url[path] != '/') return false;
  const std::string_view org = org_url.substr(path + 1);
  if (org.empty() || org == "." || org == "..") return false;
  for (char c : org) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || std::string_view("/\\?#%").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// A name "." or "..": kPathSegmentSet keeps its dots, and an address reads
// such a segment, its dots written or percent-encoded, as a step.
bool is_dot_name(std::string_view name) { return name == "." || name == ".."; }

bool names_api_version(const std::optional<std::string>& query) {
  if (!query) return false;
  for (const auto& [key, value] : url::form_urlencoded_parse(*query)) {
    if (key == "api-version") return true;
  }
  return false;
}

}  // namespace

Error answer_too_large(std::size_t body_bytes, std::size_t estimate) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  return make_error(ErrorKind::external,
                    fmt::format("Azure DevOps' answer of {} bytes is too large to read: it would take about {} MiB "
                                "of memory, and zelk reads at most {} MiB per answer.",
                                body_bytes, (estimate + mib - 1) / mib, kJsonMemoryBudget / mib));
}

Client new_client(std::string org_url, SharedBackend backend) {
  return Client{std::move(org_url), std::move(backend)};
}

Result<std::string> encode_path_segment(std::string_view what, std::string_view name) {
  if (is_dot_name(name))
    return fail(ErrorKind::user, fmt::format("The {} \"{}\" can't be written into an address.", what, name));
  return url::percent_encode(name, kPathSegmentSet);
}

std::string encode_link_segment(std::string_view name) {
  if (is_dot_name(name)) return {};
  return url::percent_encode(name, kPathSegmentSet);
}

Result<std::string> build_url(const Client& client, std::string_view path, const QueryPairs& pairs) {
  auto base = has_one_plain_segment(client.org_url) ? url::parse(client.org_url + "/") : std::nullopt;
  if (!base) return fail(ErrorKind::user, fmt::format("\"{}\" isn't an organization URL.", client.org_url));
  auto target = url::parse(path, *base);
  if (!target) return fail(ErrorKind::user, fmt::format("\"{}\" isn't a request path.", path));
  if (!target->query) target->query.emplace();
  url::append_query_pairs(*target, pairs);
  if (!names_api_version(target->query)) {
    url::append_query_pairs(*target, {{"api-version", std::string(kDefaultApiVersion)}});
  }
  return target->href();
}

Result<Response> send_checked(Backend& backend, const Request& request) {
  auto answer = ZELK_TRY(backend.send(request));
  const std::uint16_t status = answer.status;
  if (status >= 200 && status <= 299 && status != 203) return answer;

  const auto message = server_message(answer.body);
  if (status == 404) {
    return fail(ErrorKind::not_found, message ? *message : fmt::format("Not found: {}", path_of(request.url)));
  }
  if (status == 401 || status == 203) {
    return fail(ErrorKind::prereq,
                fmt::format("Azure DevOps refused the request: {}",
                            message ? *message : fmt::format("HTTP {}", status)),
                {std::string(kRefusedHint)});
  }
  return fail(ErrorKind::external,
              fmt::format("Azure DevOps returned {} for {} {}{}", status, method_name(request.method),
                          path_of(request.url), message ? ": " + *message : std::string()));
}

Result<Json> request_json(const Client& client, HttpMethod method, std::string_view path,
                          const QueryPairs& pairs, std::optional<JsonBody> body) {
  auto answer = ZELK_TRY(request_json_answer(client, method, path, pairs, std::move(body)));
  return std::move(answer.value);
}

Result<JsonAnswer> request_json_answer(const Client& client, HttpMethod method, std::string_view path,
                                       const QueryPairs& pairs, std::optional<JsonBody> body) {
  auto url_text = ZELK_TRY(build_url(client, path, pairs));
  Request request;
  request.method = method;
  request.url = std::move(url_text);
  if (body) {
    request.body = dump_json(body->value);
    request.content_type = std::move(body->content_type);
  }
  auto answer = ZELK_TRY(send_checked(*client.backend, request));
  JsonAnswer read;
  read.body_bytes = answer.body.size();
  if (trim_white_space(answer.body).empty()) return read;
  auto parsed = read_json(answer.body, kJsonMemoryBudget, read.cost);
  if (!parsed) {
    if (parsed.error().reason == JsonRefusal::Reason::too_large)
      return std::unexpected(answer_too_large(answer.body.size(), parsed.error().estimate));
    return fail(ErrorKind::external, fmt::format("Azure DevOps answered {} {} with something that isn't JSON.",
                                                 method_name(method), path));
  }
  read.value = std::move(*parsed);
  return read;
}

}  // namespace zelk
