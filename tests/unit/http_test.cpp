#include "ado/http.hpp"
#include "base64.hpp"
#include "fake_backend.hpp"
#include "platform/system.hpp"

#include "fake_ado.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <zlib.h>
#include <unistd.h>

#include <array>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zelk {
namespace {

using testing::FakeAdo;
using namespace std::chrono_literals;

const std::string kBase = "https://dev.azure.com/org";

using testing::get;

// A loopback port that nothing listens on.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The value of a header as the fake recorded it (names compared lower-cased).
std::optional<std::string> header(const Json& request, const std::string& name) {
  const auto& lower = request["headers_lower"];
  if (!lower.contains(name)) return std::nullopt;
  return lower[name].get<std::string>();
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().use_in_environment(); }
  static FakeAdo& fake() { return FakeAdo::shared(); }

  // An agent as new_transport builds it, with a shorter call time-out or idle time if asked.
  static std::shared_ptr<HttpAgent> agent(std::chrono::milliseconds timeout = 100s,
                                          std::chrono::milliseconds idle_for = 15s) {
    HttpAgentSettings settings;
    settings.proxy = proxy_from_env([](std::string_view name) -> std::optional<std::string> {
      const char* v = std::getenv(std::string(name).c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    });
    settings.call_timeout = timeout;
    settings.idle_for = idle_for;
    return new_http_agent(std::move(settings));
  }

  static std::string failure(const Result<HttpAnswer>& result) {
    return result ? "(an answer with status " + std::to_string(result->status) + ")" : result.error().message;
  }
};

// --- what goes on the wire --------------------------------------------------

TEST_F(HttpTest, HeadersOnTheWire) {
  fake().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/_apis/projects"}, {"json", {{"n", 1}}}},
                                 Json{{"method", "POST"}, {"path", "/org/_apis/wit"}, {"body", "done"},
                                      {"headers", {{"content-type", "text/plain"}}}}}));
  auto send = new_transport();

  auto answer = send(get(kBase + "/_apis/projects?api-version=7.1&$top=5&name=a%20b"), "tok.en");
  ASSERT_TRUE(answer) << failure(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->content_type, "application/json; charset=utf-8");
  EXPECT_EQ(answer->body, R"({"n": 1})");
  EXPECT_EQ(answer->resource_tenant, std::nullopt);

  Request post = get(kBase + "/_apis/wit");
  post.method = HttpMethod::POST;
  post.body = "{\"title\":\"h\xC3\xA9llo\"}";
  post.content_type = "application/json-patch+json";
  post.text = true;
  answer = send(post, "tok.en");
  ASSERT_TRUE(answer) << failure(answer);
  EXPECT_EQ(answer->body, "done");

  auto requests = fake().requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json& g = requests[0];
  EXPECT_EQ(g["method"], "GET");
  EXPECT_EQ(g["target"], "/org/_apis/projects?api-version=7.1&$top=5&name=a%20b");
  EXPECT_EQ(g["query"]["name"], "a b");
  EXPECT_EQ(header(g, "authorization"), "Bearer tok.en");
  EXPECT_EQ(header(g, "accept"), "application/json");
  EXPECT_EQ(header(g, "x-tfs-fedauthredirect"), "Suppress");
  EXPECT_EQ(header(g, "user-agent"), "zelk/0.3.0");
  EXPECT_EQ(header(g, "accept-encoding"), "gzip");
  EXPECT_EQ(header(g, "host"), "dev.azure.com");
  for (const char* absent : {"content-type", "expect", "content-length", "transfer-encoding"}) {
    EXPECT_EQ(header(g, absent), std::nullopt) << absent;
  }
  // The program's own headers go out in lower case.
  for (const auto& pair : g["headers"]) {
    std::string name = pair[0].get<std::string>(), lowered = name;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "Host") {
      EXPECT_EQ(name, lowered);
    }
  }

  const Json& p = requests[1];
  EXPECT_EQ(p["method"], "POST");
  EXPECT_EQ(p["body"], "{\"title\":\"h\xC3\xA9llo\"}");
  EXPECT_EQ(header(p, "accept"), "text/plain");
  EXPECT_EQ(header(p, "content-type"), "application/json-patch+json");
  EXPECT_EQ(header(p, "content-length"), "18");
  EXPECT_EQ(header(p, "expect"), std::nullopt);
}

TEST_F(HttpTest, MethodsAndBodies) {
  fake().set_routes(Json::array({Json{{"method", "POST"}, {"path", "/org/x"}}, Json{{"method", "PUT"}, {"path", "/org/x"}},
                                 Json{{"method", "PATCH"}, {"path", "/org/x"}},
                                 Json{{"method", "DELETE"}, {"path", "/org/x"}}}));
  auto send = new_transport();
  struct Case {
    HttpMethod method;
    std::optional<std::string> body;
    bool base64;
    std::string sent_b64;               // the bytes that arrive, in base64
    std::optional<std::string> length;  // their content-length header
  };
  const std::vector<Case> cases{
      {HttpMethod::POST, std::nullopt, false, "", std::nullopt},  // no body at all
      {HttpMethod::PUT, "AAEC/w==", true, "AAEC/w==", "4"},      // raw bytes from base64
      {HttpMethod::PATCH, std::nullopt, true, "", std::nullopt},  // base64 without body
      {HttpMethod::DELETE, "", true, "", "0"},                    // empty base64 body
      {HttpMethod::POST, "", false, "", "0"},                     // empty text body
  };
  for (const auto& c : cases) {
    Request r = get(kBase + "/x");
    r.method = c.method;
    r.body = c.body;
    r.base64 = c.base64;
    auto answer = send(r, "t");
    ASSERT_TRUE(answer) << failure(answer);
    EXPECT_EQ(answer->status, 200);
  }
  auto requests = fake().requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i]["method"], std::string(method_name(cases[i].method)));
    EXPECT_EQ(requests[i]["body_b64"], cases[i].sent_b64);
    EXPECT_EQ(header(requests[i], "content-length"), cases[i].length);
    EXPECT_EQ(header(requests[i], "content-type"), std::nullopt);
  }
}

TEST(HttpBase64Test, StrictDecoding) {
  EXPECT_EQ(decode_base64_strict(""), "");
  EXPECT_EQ(decode_base64_strict("Zg=="), "f");
  EXPECT_EQ(decode_base64_strict("Zm8="), "fo");
  EXPECT_EQ(decode_base64_strict("Zm9v"), "foo");
  EXPECT_EQ(decode_base64_strict("+/+/"), "\xFB\xFF\xBF");
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zh==", "Zm9=", "Zm9v\n", "Zm 9v", "Zm9v====", "Z===", "=Zm9",
                          "Zg==Zg==", "Zm-_", "Zm9v!"}) {
    EXPECT_EQ(decode_base64_strict(bad), std::nullopt) << bad;
  }
}

TEST_F(HttpTest, RequestsThatCannotBeSent) {
  fake().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/a"}}}));
  auto send = new_transport();
  struct Case {
    std::string url;
    std::string token;
    std::optional<std::string> content_type;
    std::optional<std::string> body;
    bool base64;
    std::string message;
    ErrorKind kind;
  };
  auto unsendable = [](const std::string& url) { return "\"" + url + "\" isn't a request zelk can send."; };
  const std::vector<Case> cases{
      {kBase + "/a", "t", std::nullopt, "Zg", true, "That upload isn't base64.", ErrorKind::user},
      {"no url at all", "t", std::nullopt, "Zm9v\n", true, "That upload isn't base64.", ErrorKind::user},
      {"no url at all", "t", std::nullopt, std::nullopt, false, unsendable("no url at all"), ErrorKind::user},
      {kBase + "/a", "t\r\nx: y", std::nullopt, std::nullopt, false, unsendable(kBase + "/a"), ErrorKind::user},
      {kBase + "/a", "t", "text/plain\x7F", "x", false, unsendable(kBase + "/a"), ErrorKind::user},
      {kBase + "/a", "t", "text/plain\n", "Zg==", true, unsendable(kBase + "/a"), ErrorKind::user},
      {"http://dev.azure.com/org", "t", std::nullopt, std::nullopt, false,
       "Could not reach Azure DevOps: configured for https only: http://dev.azure.com/org", ErrorKind::external},
  };
  for (const auto& c : cases) {
    Request r = get(c.url);
    r.method = HttpMethod::POST;
    r.content_type = c.content_type;
    r.body = c.body;
    r.base64 = c.base64;
    auto answer = send(r, c.token);
    ASSERT_FALSE(answer) << c.url;
    EXPECT_EQ(answer.error(), make_error(c.kind, c.message)) << c.url;
  }
  // A tab is allowed in a header value.
  Request tabbed = get(kBase + "/a");
  tabbed.content_type = "text/plain;\tcharset=utf-8";
  EXPECT_TRUE(send(tabbed, "t"));
  EXPECT_EQ(fake().requests().size(), 1u);
}

// --- what comes back --------------------------------------------------------

TEST_F(HttpTest, StatusesComeBackAsAnswers) {
  fake().set_routes(Json::array(
      {Json{{"method", "GET"}, {"path", "/org/missing"}, {"status", 404}, {"json", {{"message", "no"}}}},
       Json{{"method", "GET"}, {"path", "/org/broken"}, {"status", 500}, {"body", "oops"}},
       Json{{"method", "GET"}, {"path", "/org/moved"}, {"status", 301},
            {"headers", {{"location", "https://dev.azure.com/org/missing"}}}}}));
  auto send = new_transport();
  for (auto [path, status] : std::vector<std::pair<std::string, int>>{{"/missing", 404}, {"/broken", 500}, {"/moved", 301}}) {
    auto answer = send(get(kBase + path), "t");
    ASSERT_TRUE(answer) << path << ": " << failure(answer);
    EXPECT_EQ(answer->status, status);
  }
  EXPECT_EQ(fake().requests().size(), 3u);  // the redirect was not followed
}

TEST_F(HttpTest, ContentEncodings) {
  std::string big(200000, 'x');
  fake().set_routes(Json::array(
      {Json{{"method", "GET"}, {"path", "/org/gz"}, {"json", {{"big", big}}}, {"gzip", true}},
       Json{{"method", "GET"}, {"path", "/org/gzchunked"}, {"body", "chunks of text"}, {"gzip", true}, {"chunked", true},
            {"headers", {{"content-type", "text/plain"}}}},
       Json{{"method", "GET"}, {"path", "/org/br"}, {"body", "left as it came"},
            {"headers", {{"content-encoding", "br"}, {"content-type", "text/plain"}}}},
       Json{{"method", "GET"}, {"path", "/org/badgz"}, {"body", "this is not gzip"},
            {"headers", {{"content-encoding", "gzip"}}}}}));
  auto send = new_transport();

  auto answer = send(get(kBase + "/gz"), "t");
  ASSERT_TRUE(answer) << failure(answer);
  EXPECT_EQ(answer->body, R"({"big": ")" + big + "\"}");
  answer = send(get(kBase + "/gzchunked"), "t");
  ASSERT_TRUE(answer) << failure(answer);
  EXPECT_EQ(answer->body, "chunks of text");
  answer = send(get(kBase + "/br"), "t");
  ASSERT_TRUE(answer) << failure(answer);
  EXPECT_EQ(answer->body, "left as it came");
  answer = send(get(kBase + "/badgz"), "t");
  EXPECT_TRUE(failure(answer).starts_with("Azure DevOps' answer was cut short: gzip decompression failed: "))
      << failure(answer);
  // The connection that delivered gzip stays usable.
  answer = send(get(kBase + "/gz"), "t");
  EXPECT_TRUE(answer) << failure(answer);
}

TEST_F(HttpTest, ResourceTenantHeader) {
  fake().set_routes(Json::array(
      {Json{{"method", "GET"}, {"path", "/org/a"},
            {"headers", Json::array({Json::array({"x-vss-resourcetenant", " 72f988bf-86f1-41af-91ab-2d7cd011db47 , x"}),
                                     Json::array({"X-VSS-ResourceTenant", "ignored-second"})})}},
       Json{{"method", "GET"}, {"path", "/org/b"},
            {"headers", {{"x-vss-resourcetenant", "00000000-0000-0000-0000-000000000000"}}}}}));
  auto send = new_transport();
  auto answer = send(get(kBase + "/a"), "t");
  ASSERT_TRUE(answer) << failure(answer);
  EXPECT_EQ(answer->resource_tenant, "72f988bf-86f1-41af-91ab-2d7cd011db47");
  EXPECT_EQ(answer->content_type, std::nullopt);
  answer = send(get(kBase + "/b"), "t");
  ASSERT_TRUE(answer) << failure(answer);
  EXPECT_EQ(answer->resource_tenant, std::nullopt);
}

TEST(HttpTenantTest, Cleaning) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"72f988bf-86f1-41af-91ab-2d7cd011db47", "72f988bf-86f1-41af-91ab-2d7cd011db47"},
      {" \tabc-1.x ,def", "abc-1.x"},
      {"00000000-0000-0000-0000-000000000000", std::nullopt},
      {"0-0", std::nullopt},
      {"", std::nullopt},
      {" , abc", std::nullopt},
      {"ab c", std::nullopt},
      {"ab/c", std::nullopt},
      {"ab_c", std::nullopt},
      {"ab\x01" "c", std::nullopt},
      {"t\xC3\xA9", std::nullopt},
  };
  for (const auto& [value, tenant] : cases) EXPECT_EQ(resource_tenant_from_header(value), tenant) << value;
}

TEST_F(HttpTest, HeadOverTheLimit) {
  fake().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/huge"}, {"headers", {{"x-filler", std::string(70000, 'a')}}}},
                                 Json{{"method", "GET"}, {"path", "/org/large"}, {"headers", {{"x-filler", std::string(60000, 'a')}}}}}));
  auto send = new_transport();
  auto answer = send(get(kBase + "/huge"), "t");
  EXPECT_TRUE(failure(answer).starts_with("Could not reach Azure DevOps: response header is too big: "))
      << failure(answer);
  EXPECT_TRUE(failure(answer).ends_with(" > 65536")) << failure(answer);
  answer = send(get(kBase + "/large"), "t");
  EXPECT_TRUE(answer) << failure(answer);
}

TEST_F(HttpTest, BodyEncodingChecks) {
  const std::string bad = "a\xFF" "b\xE2\x82" "c\xC3\xA9";
  const std::string b64 = "Yf9i4oJjw6k=";  // the bytes of `bad`
  fake().set_routes(Json::array(
      {Json{{"method", "GET"}, {"path", "/org/text"}, {"body_b64", b64}, {"headers", {{"content-type", "Text/Plain; charset=utf-8"}}}},
       Json{{"method", "GET"}, {"path", "/org/json"}, {"body_b64", b64}, {"headers", {{"content-type", "application/json"}}}},
       Json{{"method", "GET"}, {"path", "/org/none"}, {"body_b64", b64}},
       Json{{"method", "GET"}, {"path", "/org/fine"}, {"body", "caf\xC3\xA9"}}}));
  auto send = new_transport();
  auto answer = send(get(kBase + "/text"), "t");
  ASSERT_TRUE(answer) << failure(answer);
  EXPECT_EQ(answer->body, "a?b??c\xC3\xA9");
  const std::string utf8_failure = "Azure DevOps' answer was cut short: io: stream did not contain valid UTF-8";
  EXPECT_EQ(failure(send(get(kBase + "/json"), "t")), utf8_failure);
  EXPECT_EQ(failure(send(get(kBase + "/none"), "t")), utf8_failure);
  answer = send(get(kBase + "/fine"), "t");
  ASSERT_TRUE(answer) << failure(answer);
  EXPECT_EQ(answer->body, "caf\xC3\xA9");
}

TEST(HttpUtf8Test, EveryBadByteBecomesOneQuestionMark) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xFF", "?"},
      {"\xE2\x82", "??"},              // cut off at the end
      {"\xF0\x9F\x98" "x", "???x"},   // cut off before text
      {"\xC0\xAF", "??"},              // overlong
      {"\xED\xA0\x80", "???"},         // surrogate
      {"\xF4\x90\x80\x80", "????"},    // above U+10FFFF
      {"\x80", "?"},                   // lone continuation byte
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(replace_invalid_utf8(in), out);
}

TEST_F(HttpTest, BrokenAnswers) {
  fake().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/cut"}, {"body", std::string(1000, 'x')}, {"truncate", true}}}));
  auto send = new_transport();
  auto answer = send(get(kBase + "/cut"), "t");
  EXPECT_TRUE(failure(answer).starts_with("Azure DevOps' answer was cut short: io: ")) << failure(answer);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Padded base64 of `bytes`, as the fake reads `body_b64`.
std::string base64_of(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned group = 0;
    for (std::size_t k = 0; k < 3; ++k) group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// gzip bytes of `size` bytes of "x".
std::string gzip_of_x(std::size_t size) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string block(1 << 20, 'x');
  std::string out;
  std::array<char, 65536> room;
  for (std::size_t left = size;;) {
    const std::size_t take = std::min(left, block.size());
    left -= take;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    zs.avail_in = static_cast<uInt>(take);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(room.data());
      zs.avail_out = static_cast<uInt>(room.size());
      rc = deflate(&zs, flush);
      out.append(room.data(), room.size() - zs.avail_out);
    } while (zs.avail_out == 0);
    if (rc == Z_STREAM_END || left == 0) break;
  }
  deflateEnd(&zs);
  return out;
}

// Reads a 256 MiB answer with room for 64 MiB more than the process has, then
// a small one: 0 when the first ran out of memory as the request's own
// failure and the second came whole.
int read_past_the_address_space() {
  const std::uint64_t used = platform::address_space_size();
  if (used == 0) return 2;
  platform::limit_address_space(used + (64u << 20));
  auto send = new_transport();
  auto big = within_limits([&] { return send(get(kBase + "/big"), "t"); });
  if (big || big.error() != out_of_memory_error()) {
    std::fprintf(stderr, "big: %s\n", big ? "read whole" : big.error().message.c_str());
    return 1;
  }
  auto small = send(get(kBase + "/small"), "t");
  return small && small->body == "fine" ? 0 : 3;
}

// Memory that runs out while the body arrives is the request's own failure,
// not the service's, and what was read of it is let go.
TEST_F(HttpTest, RunningOutOfMemoryForTheBodyIsTheRequestsFailure) {
  fake().set_routes(Json::array(
      {Json{{"method", "GET"}, {"path", "/org/big"}, {"body_b64", base64_of(gzip_of_x(256u << 20))},
            {"headers", {{"content-type", "text/plain"}, {"content-encoding", "gzip"}}}},
       Json{{"method", "GET"}, {"path", "/org/small"}, {"body", "fine"}}}));
  EXPECT_EXIT(std::_Exit(read_past_the_address_space()), ::testing::ExitedWithCode(0), "");
}
#endif

// An answer that is not HTTP/1.x, or whose head holds a line too long to
// read, is named for what it is.
TEST_F(HttpTest, AnswersThatAreNotHttpAreNamed) {
  // A whole raw answer: its bytes, and the same in base64 for the fake.
  auto raw = [](std::string_view path, std::string_view bytes, std::string_view b64) {
    EXPECT_EQ(decode_base64_strict(b64), bytes);
    return Json{{"method", "GET"}, {"path", path}, {"raw_b64", b64}};
  };
  fake().set_routes(Json::array({
      raw("/org/http09", "{\"value\": []}", "eyJ2YWx1ZSI6IFtdfQ=="),
      raw("/org/junk", "SOMETHING 200 OK\r\ncontent-length: 2\r\n\r\n{}",
          "U09NRVRISU5HIDIwMCBPSw0KY29udGVudC1sZW5ndGg6IDINCg0Ke30="),
      Json{{"method", "GET"}, {"path", "/org/longline"}, {"headers", {{"x-filler", std::string(2 << 20, 'a')}}}},
  }));
  auto send = new_transport();
  const std::string not_http = "Could not reach Azure DevOps: protocol: the answer is not HTTP/1.x";
  EXPECT_EQ(failure(send(get(kBase + "/http09"), "t")), not_http);
  EXPECT_EQ(failure(send(get(kBase + "/junk"), "t")), not_http);
  EXPECT_EQ(failure(send(get(kBase + "/longline"), "t")),
            "Could not reach Azure DevOps: response header is too big: a header line over 102400 bytes");
}

TEST_F(HttpTest, TimeOutsBeforeAndAfterTheHead) {
  fake().set_routes(Json::array(
      {Json{{"method", "GET"}, {"path", "/org/slowhead"}, {"delay", 5}},
       Json{{"method", "GET"}, {"path", "/org/slowbody"}, {"body", "0123456789"}, {"body_delay", 5}}}));
  // Long enough for a TLS handshake on a loaded machine under a sanitizer.
  auto send = transport_for(agent(1500ms));
  EXPECT_EQ(failure(send(get(kBase + "/slowhead"), "t")), "Could not reach Azure DevOps: timeout: global");
  EXPECT_EQ(failure(send(get(kBase + "/slowbody"), "t")), "Azure DevOps' answer was cut short: timeout: global");
}

// --- proxy and TLS ----------------------------------------------------------

TEST(HttpProxyTest, ChoiceFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> url;
    std::vector<std::string> no_proxy;
  };
  const std::vector<Case> cases{
      {{}, std::nullopt, {}},
      {{{"NO_PROXY", "*"}}, std::nullopt, {}},
      {{{"HTTPS_PROXY", "http://proxy:3128"}}, "http://proxy:3128", {}},
      {{{"https_proxy", "proxy.corp"}}, "http://proxy.corp:80", {}},
      {{{"ALL_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "http://a:1", {}},
      {{{"all_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "http://a:1", {}},
      {{{"HTTPS_PROXY", "http://b:2"}, {"https_proxy", "http://c:3"}}, "http://b:2", {}},
      {{{"https_proxy", "http://c:3"}, {"HTTP_PROXY", "http://d:4"}}, "http://c:3", {}},
      {{{"HTTP_PROXY", "http://d:4"}, {"http_proxy", "http://e:5"}}, "http://d:4", {}},
      {{{"http_proxy", "HTTP://E:5/"}}, "http://e:5", {}},
      {{{"ALL_PROXY", "no proxy here"}, {"HTTPS_PROXY", "http://b:2"}}, "http://b:2", {}},
      {{{"ALL_PROXY", ""}, {"HTTPS_PROXY", "ftp://x:21"}, {"http_proxy", "http://e:5"}}, "http://e:5", {}},
      {{{"ALL_PROXY", "http://:8080"}, {"HTTPS_PROXY", "http://h:99999"}}, std::nullopt, {}},
      {{{"ALL_PROXY", "socks5://s:1080"}}, "socks5://s:1080", {}},
      {{{"HTTPS_PROXY", "https://proxy.corp:8443"}, {"http_proxy", "http://e:5"}}, "https://proxy.corp:8443", {}},
      {{{"https_proxy", "HTTPS://Proxy.corp"}}, "https://proxy.corp:443", {}},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", " a.com , .B.org,,*"}, {"no_proxy", "x"}},
       "http://p:1",
       {"a.com", ".b.org", "*"}},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "x.com"}}, "http://p:1", {"x.com"}},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ""}, {"no_proxy", "x.com"}}, "http://p:1", {}},
  };
  for (const auto& c : cases) {
    auto proxy = proxy_from_env([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    ASSERT_EQ(proxy.has_value(), c.url.has_value()) << label;
    if (!proxy) continue;
    EXPECT_EQ(proxy->url, *c.url) << label;
    EXPECT_EQ(proxy->no_proxy, c.no_proxy) << label;
    EXPECT_FALSE(proxy->has_credentials) << label;
  }

  auto with_user = proxy_from_env([](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTPS_PROXY") return "http://zelk%20user:s3cr%3At@127.0.0.1:8080";
    return std::nullopt;
  });
  ASSERT_TRUE(with_user);
  EXPECT_EQ(with_user->url, "http://127.0.0.1:8080");
  EXPECT_TRUE(with_user->has_credentials);
  EXPECT_EQ(with_user->user, "zelk user");
  EXPECT_EQ(with_user->password, "s3cr:t");
}

TEST(HttpProxyTest, NoProxyMatching) {
  const std::vector<std::string> entries{"exact.com", ".suffix.org"};
  EXPECT_TRUE(no_proxy_matches(entries, "exact.com"));
  EXPECT_TRUE(no_proxy_matches(entries, "EXACT.com"));
  EXPECT_FALSE(no_proxy_matches(entries, "sub.exact.com"));
  EXPECT_FALSE(no_proxy_matches(entries, "notexact.com"));
  EXPECT_TRUE(no_proxy_matches(entries, "a.suffix.org"));
  EXPECT_TRUE(no_proxy_matches(entries, "a.b.Suffix.org"));
  EXPECT_FALSE(no_proxy_matches(entries, "suffix.org"));
  EXPECT_FALSE(no_proxy_matches(entries, "xsuffix.org"));
  EXPECT_TRUE(no_proxy_matches({"*"}, "dev.azure.com"));
  EXPECT_FALSE(no_proxy_matches({}, "dev.azure.com"));
}

TEST_F(HttpTest, NoProxyGoesDirect) {
  fake().set_routes(Json::array());
  setenv("NO_PROXY", "127.0.0.1", 1);
  auto send = new_transport();
  unsetenv("NO_PROXY");
  auto url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/org";
  EXPECT_EQ(failure(send(get(url), "t")), "Could not reach Azure DevOps: connection failed");
  EXPECT_TRUE(fake().connects().empty());
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(HttpTest, RefusedTunnel) {
  fake().set_routes(Json::array());
  auto send = new_transport();
  auto answer = send(get("https://example.com/org"), "t");
  EXPECT_EQ(failure(answer), "Could not reach Azure DevOps: CONNECT proxy failed: the proxy answered 403");
  auto connects = fake().connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["target"], "example.com:443");
  // The legacy domain's organizations are reachable.
  fake().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/_apis/x"}, {"body", "legacy"}}}));
  answer = send(get("https://myorg.visualstudio.com/_apis/x"), "t");
  ASSERT_TRUE(answer) << failure(answer);
  EXPECT_EQ(answer->body, "legacy");
}

TEST_F(HttpTest, ProxyCredentials) {
  const std::string user = "zelk user", password = "s3cr:t", encoded = "zelk%20user:s3cr%3At";
  fake().set_config(Json{{"proxy_auth", user + ":" + password},
                         {"routes", Json::array({Json{{"method", "GET"}, {"path", "/org/a"}, {"body", "in"}}})}});
  auto with = [&](const std::string& credentials, int port) {
    setenv("HTTPS_PROXY", ("http://" + credentials + "@127.0.0.1:" + std::to_string(port)).c_str(), 1);
    auto send = new_transport();
    fake().use_in_environment();
    return send(get(kBase + "/a"), "t");
  };

  auto answer = with(encoded, fake().port());
  ASSERT_TRUE(answer) << failure(answer);
  auto connects = fake().connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(header(connects[0], "proxy-authorization"), "Basic emVsayB1c2VyOnMzY3I6dA==");
  EXPECT_EQ(header(connects[0], "authorization"), std::nullopt);  // the token stays inside the tunnel

  for (auto [credentials, port, message] : std::vector<std::tuple<std::string, int, std::string>>{
           {"zelk%20user:wr0ng%3Apass", fake().port(), "Could not reach Azure DevOps: CONNECT proxy failed: the proxy answered 407"},
           {encoded, closed_port(), "Could not reach Azure DevOps: connection failed"}}) {
    auto refused = with(credentials, port);
    EXPECT_EQ(failure(refused), message);
    for (const char* secret : {"zelk", "user", "s3cr", "wr0ng", "pass"}) {
      EXPECT_EQ(failure(refused).find(secret), std::string::npos) << secret;
    }
  }
}

TEST_F(HttpTest, HttpsProxyIsReachedOverTls) {
  fake().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/a"}, {"body", "through tls"}}}));
  auto with_proxy = [&](const std::string& ca_file) {
    setenv("HTTPS_PROXY", fake().tls_proxy_url().c_str(), 1);
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    auto send = new_transport();
    auto answer = send(get(kBase + "/a"), "t");  // the certificates are read on first use
    fake().use_in_environment();
    return answer;
  };
  auto answer = with_proxy(fake().ca_file());
  ASSERT_TRUE(answer) << failure(answer);
  EXPECT_EQ(answer->body, "through tls");
  auto connects = fake().connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["target"], "dev.azure.com:443");
  EXPECT_EQ(header(connects[0], "authorization"), std::nullopt);

  // The proxy's certificate is checked like the service's.
  fake().set_routes(Json::array());
  auto empty = std::filesystem::path(fake().dir()) / "no-ca.pem";
  std::ofstream(empty).close();
  std::string message = failure(with_proxy(empty.string()));
  EXPECT_TRUE(message.starts_with("Could not reach Azure DevOps: ")) << message;
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  EXPECT_TRUE(fake().connects().empty());
}

TEST_F(HttpTest, CertificateWithoutTheTestCa) {
  // Answers only if the certificate were wrongly taken.
  fake().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/a"}, {"optional", true}}}));
  auto empty = std::filesystem::path(fake().dir()) / "no-ca.pem";
  std::ofstream(empty).close();
  setenv("SSL_CERT_FILE", empty.c_str(), 1);
  auto send = new_transport();
  auto answer = send(get(kBase + "/a"), "t");
  fake().use_in_environment();
  std::string message = failure(answer);
  EXPECT_TRUE(message.starts_with("Could not reach Azure DevOps: ")) << message;
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  EXPECT_TRUE(fake().requests().empty());
}

// --- the pool ---------------------------------------------------------------

class PoolConcurrencyTest : public HttpTest {};

TEST_F(PoolConcurrencyTest, SequentialRequestsReuseOneConnection) {
  fake().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/a"}, {"json", {{"ok", true}}}, {"gzip", true}}}));
  auto a = agent();
  for (int i = 0; i < 4; ++i) {
    auto answer = http_send(*a, get(kBase + "/a"), "t");
    ASSERT_TRUE(answer) << failure(answer);
  }
  // Each request after the first found the connection kept for it.
  EXPECT_EQ(fake().connects().size(), 1u);
  std::set<int> conns;
  for (auto& r : fake().requests()) conns.insert(r["conn"].get<int>());
  EXPECT_EQ(conns.size(), 1u);
}

TEST_F(PoolConcurrencyTest, IdleConnectionsCloseWithoutANewRequest) {
  fake().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/a"}, {"body", "a"}}}));
  auto a = agent(100s, 300ms);
  ASSERT_TRUE(http_send(*a, get(kBase + "/a"), "t"));
  const auto answered = std::chrono::steady_clock::now();
  auto connects = fake().connects();
  ASSERT_EQ(connects.size(), 1u);
  const int conn = connects[0]["conn"].get<int>();
  const auto closed = [&] {
    for (const auto& r : fake().closes())
      if (r["conn"] == conn) return true;
    return false;
  };
  // Nothing else is sent: the connection is kept for its idle time, and
  // closed when that is up all the same.
  auto deadline = answered + 5s;
  while (!closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(closed());
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 250ms);
  // The next request opens a new one, which is kept in turn for the one after.
  ASSERT_TRUE(http_send(*a, get(kBase + "/a"), "t"));
  ASSERT_TRUE(http_send(*a, get(kBase + "/a"), "t"));
  EXPECT_EQ(fake().connects().size(), 2u);
}

// Sends each URL from threads of its own, all started at once; the failures.
std::vector<std::string> send_in_parallel(HttpAgent& agent, const std::vector<std::string>& urls) {
  std::barrier start(static_cast<std::ptrdiff_t>(urls.size()));
  std::vector<std::string> failures;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (const auto& url : urls) {
    threads.emplace_back([&, url] {
      start.arrive_and_wait();
      auto answer = http_send(agent, get(url), "t");
      std::lock_guard lock(mutex);
      if (!answer) failures.push_back(answer.error().message);
    });
  }
  for (auto& t : threads) t.join();
  return failures;
}

TEST_F(PoolConcurrencyTest, ClosedConnectionsAreReplaced) {
  fake().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/close"}, {"body", "a"}, {"close", true}},
                                 Json{{"method", "GET"}, {"path", "/org/drop"}, {"body", "b"}, {"drop", true}},
                                 Json{{"method", "GET"}, {"path", "/org/ok"}, {"body", "c"}}}));
  auto a = agent();
  for (const char* path : {"/close", "/ok", "/drop", "/ok", "/ok"}) {
    auto answer = http_send(*a, get(kBase + path), "t");
    ASSERT_TRUE(answer) << path << ": " << failure(answer);
  }
  std::vector<int> conns;
  for (auto& r : fake().requests()) conns.push_back(r["conn"].get<int>());
  ASSERT_EQ(conns.size(), 5u);
  EXPECT_NE(conns[0], conns[1]);
  EXPECT_EQ(conns[1], conns[2]);
  EXPECT_NE(conns[2], conns[3]);
  EXPECT_EQ(conns[3], conns[4]);
}

// The fake's connection ids per tunnel target.
std::map<std::string, std::set<int>> connections_by_host(const std::vector<Json>& requests) {
  std::map<std::string, std::set<int>> conns;
  for (const auto& r : requests) conns[r["tunnel"].get<std::string>()].insert(r["conn"].get<int>());
  return conns;
}

// The connections opened per tunnel target since the routes were set.
std::map<std::string, std::size_t> new_connections_by_host(const std::vector<Json>& connects) {
  std::map<std::string, std::size_t> opened;
  for (const auto& c : connects) ++opened[c["target"].get<std::string>()];
  return opened;
}

// The pool's idle limits, seen from the service: how many of a round of
// requests, all in flight together (so each takes a connection before any is
// given back), came on a connection kept from before.
TEST_F(PoolConcurrencyTest, ParallelRequestsEachGetTheirOwnConnection) {
  // The fake answers only once all eight are waiting at the same time.
  fake().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/slow"}, {"body", "ok"}, {"gather", 8}, {"times", 8}},
                                 Json{{"method", "GET"}, {"path", "/org/slow"}, {"body", "ok"}}}));
  auto a = agent(5s);
  EXPECT_EQ(send_in_parallel(*a, std::vector<std::string>(8, kBase + "/slow")), std::vector<std::string>{});
  auto conns = connections_by_host(fake().requests());
  EXPECT_EQ(conns["dev.azure.com:443"].size(), 8u);

  // The next request takes one of the kept connections.
  auto before = fake().connects().size();
  ASSERT_TRUE(http_send(*a, get(kBase + "/slow"), "t"));
  EXPECT_EQ(fake().connects().size(), before);

  // Three were kept of the eight: four at once open one new connection.
  fake().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/slow"}, {"body", "ok"}, {"gather", 4}}}));
  EXPECT_EQ(send_in_parallel(*a, std::vector<std::string>(4, kBase + "/slow")), std::vector<std::string>{});
  EXPECT_EQ(new_connections_by_host(fake().connects()), (std::map<std::string, std::size_t>{{"dev.azure.com:443", 1}}));

  // Three more hosts, five connections each.
  std::vector<std::string> urls;
  for (const char* org : {"one", "two", "three"}) {
    for (int i = 0; i < 5; ++i) urls.push_back(fmt::format("https://{}.visualstudio.com/_apis/slow", org));
  }
  fake().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/_apis/slow"}, {"body", "ok"}, {"gather", 15}}}));
  EXPECT_EQ(send_in_parallel(*a, urls), std::vector<std::string>{});
  conns = connections_by_host(fake().requests());
  ASSERT_EQ(conns.size(), 3u);
  for (const auto& [host, ids] : conns) EXPECT_EQ(ids.size(), 5u) << host;

  // At most 3 were kept per host and 10 in all: four requests to each of the
  // four hosts at once find at most 3 kept connections per host, and 10 in all.
  const std::vector<std::string> hosts{"dev.azure.com:443", "one.visualstudio.com:443", "two.visualstudio.com:443",
                                       "three.visualstudio.com:443"};
  urls.clear();
  for (const auto& host : hosts) {
    const std::string name = host.substr(0, host.find(':'));
    for (int i = 0; i < 4; ++i)
      urls.push_back(name == "dev.azure.com" ? kBase + "/slow" : "https://" + name + "/_apis/slow");
  }
  fake().set_routes(
      Json::array({Json{{"method", "GET"}, {"path_re", "/(org|_apis)/slow"}, {"body", "ok"}, {"gather", 16}}}));
  EXPECT_EQ(send_in_parallel(*a, urls), std::vector<std::string>{});
  auto opened = new_connections_by_host(fake().connects());
  std::size_t kept = 0;
  for (const auto& host : hosts) {
    ASSERT_LE(opened[host], 4u) << host;
    EXPECT_LE(4 - opened[host], 3u) << host;
    kept += 4 - opened[host];
  }
  EXPECT_EQ(kept, 10u);
}

// --- the fake itself: a test fails when a route it set was never asked for, or
// when a request it sent reached no route -------------------------------------

class FakeAdoRouteCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().use_in_environment(); }
  static FakeAdo& fake() { return FakeAdo::shared(); }

  // The failures verify() reports, each message's first line after "Failed".
  static std::vector<std::string> failures_of_verify() {
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      fake().verify();
    }
    std::vector<std::string> out;
    for (int i = 0; i < results.size(); ++i) {
      std::string message = results.GetTestPartResult(i).message();
      std::size_t from = message.starts_with("Failed\n") ? 7 : 0;
      out.push_back(message.substr(from, message.find('\n', from) - from));
    }
    return out;
  }
};

TEST_F(FakeAdoRouteCheckTest, NamesEachRouteNeverAskedForAndEachUnroutedRequest) {
  const std::string unrouted = "requests no route answered (each got a 404): ";
  auto route = [](std::string method, std::string path) { return Json{{"method", method}, {"path", path}}; };
  struct Case {
    Json routes;
    std::vector<std::string> asked;  // GET paths
    std::vector<std::string> failures;
  } cases[] = {
      {Json::array({route("GET", "/org/a"), route("POST", "/org/b"), route("put", "/org/c")}),
       {"/org/a"},
       {"routes never asked for: POST /org/b; PUT /org/c"}},
      {Json::array({route("GET", "/org/a"), Json{{"method", "GET"}, {"path", "/org/o"}, {"optional", true}}}),
       {"/org/a"},
       {}},
      // Asked for, but with another query: that route did not answer.
      {Json::array({Json{{"method", "GET"}, {"path", "/org/q"}, {"query", {{"top", 5}, {"skip", "1"}}}}}),
       {"/org/q?top=6&skip=1"},
       {"routes never asked for: GET /org/q?top=5&skip=1", unrouted + "GET /org/q?top=6&skip=1"}},
      {Json::array({Json{{"method", "GET"}, {"path_re", "/org/items/[0-9]+"}}}), {"/org/items/7"}, {}},
      {Json::array({Json{{"method", "GET"}, {"path_re", "/org/items/[0-9]+"}}}),
       {"/org/items/x"},
       {"routes never asked for: GET /org/items/[0-9]+", unrouted + "GET /org/items/x"}},
      {Json::array({route("GET", "/org/a")}), {"/org/a", "/org/b?x=1", "/org/c"}, {unrouted + "GET /org/b?x=1; GET /org/c"}},
      // A 404 the test wants is scripted.
      {Json::array({Json{{"method", "GET"}, {"path", "/org/gone"}, {"status", 404}}}), {"/org/gone"}, {}},
      // A route shadowed by an earlier one for the same requests.
      {Json::array({route("GET", "/org/a"), route("GET", "/org/a")}),
       {"/org/a", "/org/a"},
       {"routes never asked for: GET /org/a"}},
  };
  auto send = new_transport();
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.routes));
    fake().set_routes(c.routes);
    for (const auto& path : c.asked) ASSERT_TRUE(send(get("https://dev.azure.com" + path), "tok"));
    EXPECT_EQ(failures_of_verify(), c.failures);
    EXPECT_EQ(failures_of_verify(), std::vector<std::string>{});  // checked once
  }
}

TEST_F(FakeAdoRouteCheckTest, NewRoutesCheckTheOldOnes) {
  fake().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/old"}}}));
  EXPECT_NONFATAL_FAILURE(fake().set_routes(Json::array()), "routes never asked for: GET /org/old");
}

// Tests run only by EndOfATestChecksItsRoutes, in a child process: registered
// there alone, so that no other run lists them.
const bool kProbesRegistered = [] {
  if (std::getenv("ZELK_FAKE_ADO_PROBE") == nullptr) return false;
  struct Probe : FakeAdoRouteCheckTest {
    explicit Probe(std::function<void()> body) : body_(std::move(body)) {}
    void TestBody() override { body_(); }
    std::function<void()> body_;
  };
  auto add = [](const char* name, int line, std::function<void()> body) {
    ::testing::RegisterTest("FakeAdoRouteCheckProbe", name, nullptr, nullptr, __FILE__, line,
                            [body]() -> FakeAdoRouteCheckTest* { return new Probe(body); });
  };
  add("LeavesARouteUnasked", __LINE__, [] {
    FakeAdo::shared().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/never"}},
                                              Json{{"method", "GET"}, {"path", "/org/spare"}, {"optional", true}}}));
  });
  add("FailsOnItsOwn", __LINE__, [] {
    FakeAdo::shared().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/unasked"}}}));
    ADD_FAILURE() << "its own failure";
  });
  add("SendsAnUnroutedRequest", __LINE__, [] {
    FakeAdo::shared().set_routes(Json::array());
    ASSERT_EQ(new_transport()(get("https://dev.azure.com/org/stray?x=1"), "tok")->status, 404);
  });
  add("AsksForItsRoute", __LINE__, [] {
    FakeAdo::shared().set_routes(Json::array({Json{{"method", "GET"}, {"path", "/org/asked"}}}));
    ASSERT_TRUE(new_transport()(get("https://dev.azure.com/org/asked"), "tok"));
  });
  return true;
}();

// The check runs by itself when a test ends, and blames that test alone.
TEST_F(FakeAdoRouteCheckTest, EndOfATestChecksItsRoutes) {
  std::string command = "ZELK_FAKE_ADO_PROBE=1 '" + std::filesystem::read_symlink("/proc/self/exe").string() +
                        "' --gtest_filter='FakeAdoRouteCheckProbe.*' 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) out.append(buf, n);
  int status = pclose(child);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find("routes never asked for: GET /org/never\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[  FAILED  ] FakeAdoRouteCheckProbe.LeavesARouteUnasked ("), std::string::npos) << out;
  EXPECT_NE(out.find("[  FAILED  ] FakeAdoRouteCheckProbe.FailsOnItsOwn ("), std::string::npos) << out;
  EXPECT_NE(out.find("requests no route answered (each got a 404): GET /org/stray?x=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[  FAILED  ] FakeAdoRouteCheckProbe.SendsAnUnroutedRequest ("), std::string::npos) << out;
  EXPECT_NE(out.find("[       OK ] FakeAdoRouteCheckProbe.AsksForItsRoute ("), std::string::npos) << out;
  // A test that failed already is not blamed for its unused routes too.
  EXPECT_EQ(out.find("/org/unasked"), std::string::npos) << out;
  EXPECT_EQ(out.find("/org/spare"), std::string::npos) << out;
}

}  // namespace
}  // namespace zelk
