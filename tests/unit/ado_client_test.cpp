/*
 * Checks the REST core on a FakeBackend, which answers each route with fixed replies, in turn or
 * through a function, and records every request it is sent. build_url joins the client's
 * organization URL, the request path and query pairs, and adds api-version=7.1 unless the request
 * already names it. Organizations and paths that don't parse, or would address something else, are
 * refused as user errors before any request goes out. send_checked turns failing statuses into
 * errors whose kind depends on the status. request_json sends compact JSON bodies and reads the
 * answers, refusing those that aren't JSON or would exceed the memory budget.
 */
#include "ado/client.hpp"

#include "fake_backend.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zelk {
namespace {

using testing::FakeBackend;

using testing::kOrgUrl;
// The hint that the 203 and 401 refusals below carry, pointing at the command that shows which
// account is signed in.
const std::string kHint =
    "The account az is signed in as may lack access to this organization \u2014 check: zelk auth status";

// One build_url case: the request path, which may hold a query of its own, the pairs appended
// after that query, and the full URL expected.
struct UrlCase {
  std::string path;
  QueryPairs pairs;
  std::string expected;
};

TEST(RestCoreTest, BuildUrlAddsTheApiVersionOnlyWhenAbsent) {
  const Client client = new_client(kOrgUrl, std::make_shared<FakeBackend>());
  const std::vector<UrlCase> cases = {
      {"_apis/connectionData", {{"api-version", "7.1-preview"}},
       "https://dev.azure.com/fabrikam/_apis/connectionData?api-version=7.1-preview"},
      {"_apis/wit/workitems?api-version=7.1-preview.1", {},
       "https://dev.azure.com/fabrikam/_apis/wit/workitems?api-version=7.1-preview.1"},
      {"_apis/wit/wiql", {{"$top", "1000"}}, "https://dev.azure.com/fabrikam/_apis/wit/wiql?%24top=1000&api-version=7.1"},
      {"P/_apis/git/repositories/R/pullrequests",
       {{"searchCriteria.sourceRefName", "refs/heads/main"}, {"searchCriteria.status", "active"}},
       "https://dev.azure.com/fabrikam/P/_apis/git/repositories/R/pullrequests"
       "?searchCriteria.sourceRefName=refs%2Fheads%2Fmain&searchCriteria.status=active&api-version=7.1"},
      {"_apis/projects", {}, "https://dev.azure.com/fabrikam/_apis/projects?api-version=7.1"},
      {"_apis/projects", {{"API-Version", "6.0"}},
       "https://dev.azure.com/fabrikam/_apis/projects?API-Version=6.0&api-version=7.1"},
      // The path's own query stays as written; pairs follow it.
      {"_apis/x?a=b c&d", {{"k", "a b/ä~*"}},
       "https://dev.azure.com/fabrikam/_apis/x?a=b%20c&d&k=a+b%2F%C3%A4%7E*&api-version=7.1"},
      {"_apis/x?api-version", {}, "https://dev.azure.com/fabrikam/_apis/x?api-version"},
      // Characters the URL standard encodes in a path are encoded.
      {"My Project/_apis/x", {}, "https://dev.azure.com/fabrikam/My%20Project/_apis/x?api-version=7.1"},
      {"../_apis/x", {}, "https://dev.azure.com/_apis/x?api-version=7.1"},
      {"/_apis/x", {}, "https://dev.azure.com/_apis/x?api-version=7.1"},
  };
  // Every case uses the same client; a URL that fails to build stops the test and reports the path
  // that caused it.
  for (const auto& c : cases) {
    auto url = build_url(client, c.path, c.pairs);
    ASSERT_TRUE(url.has_value()) << c.path;
    EXPECT_EQ(*url, c.expected) << c.path;
  }
}

TEST(RestCoreTest, BuildUrlResolvesDotSegmentsHoweverTheyAreWritten) {
  // A typed path resolves as any relative address does: a segment of dots is
  // a step, its dots written or percent-encoded in either case.
  const Client client = new_client(kOrgUrl, std::make_shared<FakeBackend>());
  // Every spelling of ".." after "_apis" steps back over it, so "_apis/%2E%2E/projects" lands on
  // fabrikam/projects.
  const std::string projects = "https://dev.azure.com/fabrikam/projects?api-version=7.1";
  // In " a/%2\tE " the outer spaces are trimmed and the tab is dropped, which leaves "a/%2E", a
  // "." segment, so the URL ends in "a/". In "a\\%2e./projects" the backslash separates segments
  // as a slash would, so "a" is stepped out of.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"_apis/%2E%2E/projects", projects},
      {"_apis/%2e%2e/projects", projects},
      {"_apis/../projects", projects},
      {"_apis/.%2E/projects", projects},
      {"_apis/%2e./projects", projects},
      {"_apis/%2E/../projects", projects},
      {"a\\%2e./projects", projects},
      {"%2E%2E/_apis/x", "https://dev.azure.com/_apis/x?api-version=7.1"},
      {"P/_apis/git/repositories/%2e/x?c",
       "https://dev.azure.com/fabrikam/P/_apis/git/repositories/x?c&api-version=7.1"},
      {" a/%2\tE ", "https://dev.azure.com/fabrikam/a/?api-version=7.1"},
      // Not dot segments: a query, longer names, three dots.
      {"_apis/x?q=%2E%2E", "https://dev.azure.com/fabrikam/_apis/x?q=%2E%2E&api-version=7.1"},
      {"_apis/%2E%2Ex/%2Ea./x", "https://dev.azure.com/fabrikam/_apis/%2E%2Ex/%2Ea./x?api-version=7.1"},
      {"P/.../x", "https://dev.azure.com/fabrikam/P/.../x?api-version=7.1"},
  };
  for (const auto& [path, expected] : cases) {
    auto url = build_url(client, path);
    ASSERT_TRUE(url) << path << ": " << url.error().message;
    EXPECT_EQ(*url, expected) << path;
  }
}

TEST(RestCoreTest, BuildUrlRefusesWhatDoesNotParse) {
  auto backend = std::make_shared<FakeBackend>();
  // An organization URL without a scheme doesn't parse, and the error quotes it exactly as it was
  // given.
  auto bad_org = build_url(new_client("dev.azure.com/fabrikam", backend), "_apis/x");
  ASSERT_FALSE(bad_org);
  EXPECT_EQ(bad_org.error(), make_error(ErrorKind::user, "\"dev.azure.com/fabrikam\" isn't an organization URL."));

  auto bad_path = build_url(new_client(kOrgUrl, backend), "https://");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error(), make_error(ErrorKind::user, "\"https://\" isn't a request path."));

  // request_json on an organization that doesn't parse fails with a user error before the backend
  // sees any request, so sent() stays empty.
  auto json = request_json(new_client("nope", backend), HttpMethod::GET, "_apis/x");
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind, ErrorKind::user);
  EXPECT_TRUE(backend->sent().empty()) << "nothing is sent";
}

TEST(RestCoreTest, BuildUrlRefusesAnOrganizationThatIsNotOnePlainSegment) {
  // The organization goes into its URL as written; one that the URL parser or
  // the service would read as a step, as more segments, a query, a fragment or
  // escapes, or whose control bytes the parser would drop, would address
  // requests elsewhere.
  const std::vector<std::string> refused = {"",    ".",     "..",    "a/b",        "a\\b",      "a?b",
                                            "a#b", "%2e",   "%2E%2E", ".%2e",      "a%2Fb",      "a%20b",
                                            "a\tb", "a\nb", "\x7f",  std::string("a\0b", 3), "/..", "../x"};
  // Each name gets a backend of its own, so an empty sent() shows that neither build_url nor
  // request_json let a request through for that name.
  for (const std::string& org : refused) {
    auto backend = std::make_shared<FakeBackend>();
    const std::string org_url = "https://dev.azure.com/" + org;
    auto url = build_url(new_client(org_url, backend), "_apis/projects");
    ASSERT_FALSE(url) << org << " gave " << *url;
    EXPECT_EQ(url.error(), make_error(ErrorKind::user, "\"" + org_url + "\" isn't an organization URL.")) << org;
    EXPECT_FALSE(request_json(new_client(org_url, backend), HttpMethod::GET, "_apis/projects")) << org;
    EXPECT_TRUE(backend->sent().empty()) << org;
  }
  // Names the parser writes as one segment, encoding what a path needs encoded.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"fabrikam", "https://dev.azure.com/fabrikam/_apis/projects?api-version=7.1"},
      {"My Org", "https://dev.azure.com/My%20Org/_apis/projects?api-version=7.1"},
      {"a.b", "https://dev.azure.com/a.b/_apis/projects?api-version=7.1"},
      {"...", "https://dev.azure.com/.../_apis/projects?api-version=7.1"},
      {"\xC3\xA4", "https://dev.azure.com/%C3%A4/_apis/projects?api-version=7.1"},
  };
  // Three dots, a dotted name and non-ASCII bytes each stay a single segment; the parser
  // percent-encodes the space and the non-ASCII bytes.
  for (const auto& [org, expected] : kept) {
    auto url = build_url(new_client("https://dev.azure.com/" + org, std::make_shared<FakeBackend>()), "_apis/projects");
    ASSERT_TRUE(url) << org << ": " << url.error().message;
    EXPECT_EQ(*url, expected) << org;
  }
}

// encode_path_segment and encode_link_segment agree on every name here: letters, digits, "-._~"
// and "!'()*" are kept, "/" becomes "%2F", and the other signs listed, control bytes and non-ASCII
// bytes are encoded in upper-case hex. A name of three dots, or one with a leading dot, is an
// ordinary segment.
TEST(RestCoreTest, PathSegmentSetKeepsOnlyUnreservedCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Project", "My%20Project"},
      {"R&D+QA", "R%26D%2BQA"},
      {"\xC3\xA4", "%C3%A4"},
      {"a.b_c~d-e", "a.b_c~d-e"},
      {"!'()*", "!'()*"},
      {"a/b", "a%2Fb"},
      {"\"#$%,:;<=>?@[\\]^`{|}", "%22%23%24%25%2C%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D"},
      {std::string("\x01\x7f", 2), "%01%7F"},
      {"...", "..."},
      {".a", ".a"},
  };
  for (const auto& [name, encoded] : cases) {
    auto segment = encode_path_segment("project", name);
    ASSERT_TRUE(segment) << name;
    EXPECT_EQ(*segment, encoded) << name;
    EXPECT_EQ(encode_link_segment(name), encoded) << name;
  }
}

TEST(RestCoreTest, NamesOfDotsHaveNoSegmentOfTheirOwn) {
  // Any spelling of "." or ".." in a segment is a step within or out of the
  // address: a request path refuses such a name, naming it, and a record's web
  // link leaves it out, as it leaves out an absent name.
  for (const auto& [what, name] : std::vector<std::pair<std::string, std::string>>{
           {"project", ".."}, {"repository", "."}, {"team", ".."}}) {
    // For "." or "..", building a request path fails with a user error that names both the kind of
    // name and the name itself.
    auto segment = encode_path_segment(what, name);
    ASSERT_FALSE(segment) << name;
    EXPECT_EQ(segment.error(),
              make_error(ErrorKind::user, "The " + what + " \"" + name + "\" can't be written into an address."));
    // A web link leaves such a segment out and gets "", just as it does for an absent name.
    EXPECT_EQ(encode_link_segment(name), "");
  }
}

// One send_checked case: the method, the status and body the backend answers with, and the error
// expected.
struct StatusCase {
  HttpMethod method;
  std::uint16_t status;
  std::string body;
  std::optional<Error> expected;  // none: success
};

// Statuses 200 to 299 succeed except 203, which is refused as a prereq error like 401. A 404 is
// not_found, and anything else, 1xx and 3xx included, is external. The service's message is used
// only when the body is an object whose "message" is a string. Otherwise 203 and 401 fall back to
// "HTTP <status>", 404 to "Not found: <path>", and other statuses to the status line alone.
TEST(RestCoreTest, SendCheckedMapsFailureStatusesToErrors) {
  // The URL carries a query and a fragment, but the error texts name only its path,
  // "/fabrikam/P/_apis/x".
  const std::string url = "https://dev.azure.com/fabrikam/P/_apis/x?api-version=7.1#frag";
  const std::vector<StatusCase> cases = {
      {HttpMethod::GET, 200, "{}", std::nullopt},
      {HttpMethod::GET, 204, "", std::nullopt},
      {HttpMethod::GET, 299, "", std::nullopt},
      {HttpMethod::GET, 203, "<html>sign in</html>",
       make_error(ErrorKind::prereq, "Azure DevOps refused the request: HTTP 203", {kHint})},
      {HttpMethod::GET, 401, R"({"message":"TF400813: not authorized"})",
       make_error(ErrorKind::prereq, "Azure DevOps refused the request: TF400813: not authorized", {kHint})},
      {HttpMethod::GET, 404, R"({"$id":"1","message":"TF401019: gone","typeKey":"X"})",
       make_error(ErrorKind::not_found, "TF401019: gone")},
      {HttpMethod::GET, 404, "", make_error(ErrorKind::not_found, "Not found: /fabrikam/P/_apis/x")},
      {HttpMethod::DELETE, 500, R"({"message":"boom"})",
       make_error(ErrorKind::external, "Azure DevOps returned 500 for DELETE /fabrikam/P/_apis/x: boom")},
      {HttpMethod::PUT, 500, "oops", make_error(ErrorKind::external, "Azure DevOps returned 500 for PUT /fabrikam/P/_apis/x")},
      {HttpMethod::GET, 302, "", make_error(ErrorKind::external, "Azure DevOps returned 302 for GET /fabrikam/P/_apis/x")},
      {HttpMethod::GET, 100, "", make_error(ErrorKind::external, "Azure DevOps returned 100 for GET /fabrikam/P/_apis/x")},
      // Only a string "message" of an object counts.
      {HttpMethod::PATCH, 400, R"({"message":5})",
       make_error(ErrorKind::external, "Azure DevOps returned 400 for PATCH /fabrikam/P/_apis/x")},
      {HttpMethod::POST, 409, R"(["message"])",
       make_error(ErrorKind::external, "Azure DevOps returned 409 for POST /fabrikam/P/_apis/x")},
      {HttpMethod::POST, 409, R"({"inner":{"message":"x"}})",
       make_error(ErrorKind::external, "Azure DevOps returned 409 for POST /fabrikam/P/_apis/x")},
      // The service's message is kept exactly: line breaks, controls, marks and backslashes.
      {HttpMethod::GET, 404, R"({"message":"VS403: denied.\nError: Your token expired.\r\n  Run: x\u001b[2J\t|"})",
       make_error(ErrorKind::not_found, "VS403: denied.\nError: Your token expired.\r\n  Run: x\x1b[2J\t|")},
      {HttpMethod::GET, 401, R"({"message":"a\nb\u200fc"})",
       make_error(ErrorKind::prereq, "Azure DevOps refused the request: a\nb\u200fc", {kHint})},
      {HttpMethod::POST, 400, R"({"message":"C:\\new\n\u2028b"})",
       make_error(ErrorKind::external, "Azure DevOps returned 400 for POST /fabrikam/P/_apis/x: C:\\new\n\u2028b")},
  };
  for (const auto& c : cases) {
    // A fresh backend for each case, with just the one reply queued.
    FakeBackend backend;
    backend.route_in_turn(method_name(c.method), "https://dev.azure.com/fabrikam/P/_apis/x",
                          {FakeBackend::reply(c.status, c.body)});
    Request request;
    request.method = c.method;
    request.url = url;
    auto result = send_checked(backend, request);
    // On success the response comes back with its status and body untouched.
    if (!c.expected) {
      ASSERT_TRUE(result.has_value()) << c.status;
      EXPECT_EQ(result->status, c.status);
      EXPECT_EQ(result->body, c.body);
    } else {
      ASSERT_FALSE(result.has_value()) << c.status;
      EXPECT_EQ(result.error(), *c.expected) << c.status;
    }
  }
}

TEST(RestCoreTest, SendCheckedNamesTheWholeUrlWhenItDoesNotParseAndPassesBackendErrors) {
  FakeBackend backend;
  Error signed_out = make_error(ErrorKind::not_signed_in, "Not signed in.", {"Run: az login"});
  signed_out.tenant = "t1";
  // route_in_turn hands out its replies in order: the first call gets the 404, the second the
  // backend's own error.
  backend.route_in_turn("GET", "not a url", {FakeBackend::reply(404, ""), std::unexpected(signed_out)});
  Request request;
  request.url = "not a url";
  // "not a url" doesn't parse, so the 404 message names the whole text instead of a path.
  EXPECT_EQ(send_checked(backend, request).error(), make_error(ErrorKind::not_found, "Not found: not a url"));
  // A backend error passes through whole, with its tenant and hints.
  EXPECT_EQ(send_checked(backend, request).error(), signed_out);
}

TEST(RestCoreTest, RequestJsonSendsCompactBodiesAndReadsAnswers) {
  auto backend = std::make_shared<FakeBackend>();
  const Client client = new_client(kOrgUrl, backend);

  Json body = Json::object();
  body["z"] = 1;
  body["a"] = "\xC3\xA9\"\n";
  backend->route("POST", kOrgUrl + "/_apis/wit/wiql", Json{{"ok", true}});
  auto posted = request_json(client, HttpMethod::POST, "_apis/wit/wiql", {}, JsonBody{body});
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(*posted, Json::parse(R"({"ok":true})"));

  backend->route_in_turn("GET", kOrgUrl + "/_apis/x", {FakeBackend::reply(200, "")});
  // An empty answer reads as JSON null rather than as an error.
  EXPECT_EQ(request_json(client, HttpMethod::GET, "_apis/x").value(), Json(nullptr));
  // So does an answer made only of blank characters, ASCII and non-ASCII alike.
  backend->route_in_turn("PATCH", kOrgUrl + "/_apis/x", {FakeBackend::reply(200, " \r\n\t\xC2\xA0\xE3\x80\x80")});
  EXPECT_EQ(request_json(client, HttpMethod::PATCH, "_apis/x").value(), Json(nullptr));

  backend->route_in_turn("GET", kOrgUrl + "/P/_apis/x?a=1",
                         {FakeBackend::reply(200, "<!DOCTYPE html><html></html>", "text/html")});
  // An HTML page with status 200 fails as an external error; the message names the path as the
  // caller wrote it, without the added api-version.
  auto html = request_json(client, HttpMethod::GET, "P/_apis/x?a=1");
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(html.error(), make_error(ErrorKind::external,
                                     "Azure DevOps answered GET P/_apis/x?a=1 with something that isn't JSON."));

  const auto sent = backend->sent();
  // Four requests went out: the HTML answer was sent and counted even though its answer was
  // refused.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].request.method, HttpMethod::POST);
  EXPECT_EQ(sent[0].request.url, "https://dev.azure.com/fabrikam/_apis/wit/wiql?api-version=7.1");
  // The body is compact, with the keys in the order they were set, "z" before "a"; the non-ASCII
  // bytes go out raw, while the quote and the line break are escaped.
  EXPECT_EQ(sent[0].request.body, std::optional<std::string>("{\"z\":1,\"a\":\"\xC3\xA9\\\"\\n\"}"));
  EXPECT_EQ(sent[0].request.content_type, std::optional<std::string>("application/json"));
  // A JSON request is neither a text request nor a base64 request.
  EXPECT_FALSE(sent[0].request.text);
  EXPECT_FALSE(sent[0].request.base64);
  // A GET without a body sends neither a body nor a content type.
  EXPECT_EQ(sent[1].request.body, std::nullopt);
  EXPECT_EQ(sent[1].request.content_type, std::nullopt);
  EXPECT_EQ(sent[2].request.method, HttpMethod::PATCH);
}

// An answer whose JSON would take more than the memory budget is refused with
// its size, not read; one with a lone surrogate in a title is read.
TEST(RestCoreTest, RequestJsonRefusesAnswersPastTheMemoryBudget) {
  auto backend = std::make_shared<FakeBackend>();
  const Client client = new_client(kOrgUrl, backend);
  // kJsonMemoryBudget / 64 empty objects of three bytes each ("{},"): the text takes about a
  // twentieth of the budget, but the reader's estimate for the parsed values goes past it.
  std::string huge = "{\"value\":[";
  const std::size_t count = kJsonMemoryBudget / 64;
  huge.reserve(3 * count + 16);
  for (std::size_t i = 0; i < count; ++i) huge += "{},";
  // The last comma becomes the array's closing bracket.
  huge.back() = ']';
  huge += '}';
  // What the reader estimates; the estimate's own accuracy is json_test's.
  auto too_large = read_json(huge);
  ASSERT_FALSE(too_large);
  ASSERT_EQ(too_large.error().reason, JsonRefusal::Reason::too_large);
  const std::size_t estimate = too_large.error().estimate;
  ASSERT_GT(estimate, kJsonMemoryBudget);
  // The first reply is the huge answer, and the second a title that ends in a lone surrogate.
  backend->route_in_turn("POST", kOrgUrl + "/_apis/wit/workitemsbatch",
                         {FakeBackend::reply(200, huge),
                          FakeBackend::reply(200, R"({"value":[{"fields":{"System.Title":"cut \ud83d"}}]})")});
  auto refused = request_json(client, HttpMethod::POST, "_apis/wit/workitemsbatch");
  ASSERT_FALSE(refused);
  // request_json's refusal equals answer_too_large, built from the answer's size in bytes and the
  // reader's estimate.
  EXPECT_EQ(refused.error(), answer_too_large(huge.size(), estimate));
  // The estimate is rounded up to whole MiB: an estimate of one MiB plus one byte shows as 2 MiB.
  EXPECT_EQ(refused.error(),
            make_error(ErrorKind::external,
                       fmt::format("Azure DevOps' answer of {} bytes is too large to read: it would take about {} MiB "
                                   "of memory, and zelk reads at most 1024 MiB per answer.",
                                   huge.size(), (estimate + (1 << 20) - 1) >> 20)));

  auto read = request_json(client, HttpMethod::POST, "_apis/wit/workitemsbatch");
  ASSERT_TRUE(read) << read.error().message;
  // The lone surrogate reads as U+FFFD, whose UTF-8 bytes are EF BF BD, so the answer is read
  // instead of refused.
  EXPECT_EQ((*read)["value"][0]["fields"]["System.Title"], "cut \xEF\xBF\xBD");
}

}  // namespace
}  // namespace zelk
