// The REST request core: the Client of one command, request URLs with their
// api-version, and the judging of answers (failure statuses become Errors).
#pragma once

#include "backend.hpp"
#include "error.hpp"
#include "json.hpp"
#include "url/url.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk {

// The REST handle of one command: the organization URL ("https://host/org",
// no trailing "/") and the backend requests go through. Read-only once made;
// may be shared by several threads.
struct Client {
  std::string org_url;
  SharedBackend backend;
};

Client new_client(std::string org_url, SharedBackend backend);

// Percent-encode set for project, repository and team names in REST paths and
// web links: everything but ASCII letters, digits and ! ' ( ) * - . _ ~.
inline constexpr url::EncodeSet kPathSegmentSet = url::kComponentSet;

// A name written as one path segment with kPathSegmentSet ("My Project" ->
// "My%20Project", "a/b" -> "a%2Fb"). A name "." or ".." has no segment of its
// own: written or percent-encoded, an address reads it as a step within or out
// of its path. It is refused with a user error naming what it is ("project",
// "repository", "team", ...) and the name as given.
Result<std::string> encode_path_segment(std::string_view what, std::string_view name);

// A name written as one segment of a record's web link, which cannot fail: a
// name "." or ".." is left out (the empty text), as an absent name is.
std::string encode_link_segment(std::string_view name);

// Ordered (key, value) pairs for a URL's query.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The full URL of a request path relative to the organization (it may carry
// its own "?query"), with the pairs form-encoded after any query already there
// and "api-version=7.1" added unless some pair is named exactly "api-version".
// The path resolves against the organization URL as a relative address does:
// a segment of dots, written or percent-encoded, is a step. Errors (kind user):
// an org_url that does not parse or whose organization is not one plain path
// segment (empty, "." or "..", or holding / \ ? # % or a control byte), and a
// path that does not parse.
Result<std::string> build_url(const Client& client, std::string_view path,
                              const QueryPairs& pairs = {});

// Sends a request through the backend and turns every status but 2xx (203
// excluded) into an Error: 404 not_found, 401/203 prereq, any other external.
Result<Response> send_checked(Backend& backend, const Request& request);

// The error for an answer whose JSON would take more memory than a reader
// allows (kJsonMemoryBudget): it names the body's size and the estimate.
Error answer_too_large(std::size_t body_bytes, std::size_t estimate);

// A JSON request body and its content type.
struct JsonBody {
  Json value;
  std::string content_type = "application/json";
};

// GET, POST or PATCH of a path (see build_url) with an optional JSON body; the
// answer read as JSON (null for a blank answer). An answer that is not JSON is
// an external error naming the method and the path as given; one too large to
// read is answer_too_large.
Result<Json> request_json(const Client& client, HttpMethod method, std::string_view path,
                          const QueryPairs& pairs = {}, std::optional<JsonBody> body = std::nullopt);

// An answer read as JSON, with the body's size and what its value is
// estimated to take (counted against kJsonMemoryBudget).
struct JsonAnswer {
  Json value;
  std::size_t body_bytes = 0;
  std::size_t cost = 0;
};

// request_json with the answer's size and cost, for a reader that counts what
// it builds from the value against the same budget.
Result<JsonAnswer> request_json_answer(const Client& client, HttpMethod method, std::string_view path,
                                       const QueryPairs& pairs = {}, std::optional<JsonBody> body = std::nullopt);

}  // namespace zelk
