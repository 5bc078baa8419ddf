// The HTTP transport on libcurl: one easy handle per connection, pooled per
// host and port; the proxy chosen here (curl's own environment handling is
// switched off); gzip, answer limits and UTF-8 handled in the callbacks.
#include "ado/http.hpp"

#include "ado/curl_loader.hpp"
#include "ado/curl_url.hpp"
#include "ado/http_pool.hpp"
#include "ascii.hpp"
#include "base64.hpp"
#include "unicode.hpp"
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace zelk {

namespace {

constexpr std::size_t kHeadLimit = 65536;
constexpr std::size_t kBodyLimit = 536870912;
constexpr long kBufferSize = 131072;
constexpr char kUserAgentHeader[] = "user-agent: zelk/" ZELK_VERSION;

// Header values that read as text: visible ASCII, blanks and tabs.
bool header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

// Values that may go into a request header: no control character but tab.
bool header_value_sendable(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

// --- one exchange -----------------------------------------------------------

struct Exchange {
  // The head of the current answer (reset at every status line).
  bool head_done = false;
  int status = 0;
  std::size_t head_bytes = 0;
  bool content_type_seen = false;
  std::optional<std::string> content_type;
  bool tenant_seen = false;
  std::optional<std::string> tenant;
  bool gzip = false;

  std::string body;
  z_stream zs{};
  bool zs_ready = false;
  bool zs_ended = false;
  bool zs_input = false;

  // Set when a callback stops the transfer, in place of curl's description.
  std::optional<std::string> failure;
  // Set when the answer could not be held: memory ran out in a callback.
  bool out_of_memory = false;

  ~Exchange() {
    if (zs_ready) inflateEnd(&zs);
  }

  void reset_head() {
    head_bytes = 0;
    content_type_seen = tenant_seen = false;
    content_type.reset();
    tenant.reset();
    gzip = false;
  }

  bool append(const char* data, std::size_t size) {
    if (size > kBodyLimit - body.size()) {
      failure = fmt::format("the response body is larger than request limit: {}", kBodyLimit);
      return false;
    }
    body.append(data, size);
    return true;
  }

  // zlib's own allocations that fail throw std::bad_alloc, as the body's do.
  bool inflate_more(const char* data, std::size_t size) {
    if (!zs_ready) {
      int rc = inflateInit2(&zs, 16 + MAX_WBITS);
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      if (rc != Z_OK) {
        failure = "gzip decompression failed: cannot start";
        return false;
      }
      zs_ready = true;
    }
    zs_input = zs_input || size > 0;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(size);
    std::array<char, 65536> out;
    while (zs.avail_in > 0) {
      if (zs_ended) {
        // Another gzip member follows the first.
        inflateReset(&zs);
        zs_ended = false;
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        failure = fmt::format("gzip decompression failed: {}", zs.msg ? zs.msg : "invalid data");
        return false;
      }
      if (!append(out.data(), out.size() - zs.avail_out)) return false;
      if (rc == Z_STREAM_END) zs_ended = true;
      if (rc == Z_BUF_ERROR && zs.avail_out != 0) break;
    }
    return true;
  }
};

void read_header(Exchange& ex, std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name = ascii_lower(trim_blanks(line.substr(0, colon)));
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  value = trim_blanks(value);
  if (name == "content-type" && !ex.content_type_seen) {
    ex.content_type_seen = true;
    if (header_text(value)) ex.content_type = std::string(value);
  } else if (name == "x-vss-resourcetenant" && !ex.tenant_seen) {
    ex.tenant_seen = true;
    if (header_text(value)) ex.tenant = resource_tenant_from_header(value);
  } else if (name == "content-encoding") {
    ex.gzip = ascii_lower(value) == "gzip";
  }
}

// Memory that runs out inside a callback stops the transfer: no exception
// may cross curl's C frames. The answer read so far is let go at once, and
// http_send throws std::bad_alloc once curl has returned.
template <class Callback>
std::size_t guarded(Exchange& ex, Callback&& callback) noexcept {
  try {
    return callback();
  } catch (const std::bad_alloc&) {
    ex.out_of_memory = true;
    std::string().swap(ex.body);
    return 0;
  }
}

std::size_t read_head(Exchange& ex, char* data, std::size_t n);

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  return guarded(ex, [&] { return read_head(ex, data, size * count); });
}

std::size_t read_head(Exchange& ex, char* data, std::size_t n) {
  std::string_view line(data, n);
  if (ex.head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    ex.reset_head();
    auto space = line.find(' ');
    if (space != std::string_view::npos) ex.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  }
  ex.head_bytes += n;
  if (ex.head_bytes > kHeadLimit) {
    ex.failure = fmt::format("response header is too big: {} > {}", ex.head_bytes, kHeadLimit);
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    // An interim 1xx answer is followed by another head.
    if (ex.status < 100 || ex.status >= 200) ex.head_done = true;
    return n;
  }
  read_header(ex, line);
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::size_t n = size * count;
  ex.head_done = true;
  return guarded(ex, [&]() -> std::size_t {
    bool ok = ex.gzip ? ex.inflate_more(data, n) : ex.append(data, n);
    return ok ? n : 0;
  });
}

}  // namespace

// --- pure helpers -----------------------------------------------------------

std::optional<std::string> resource_tenant_from_header(std::string_view value) {
  if (!header_text(value)) return std::nullopt;
  auto tenant = trim_blanks(value.substr(0, value.find(',')));
  if (tenant.empty()) return std::nullopt;
  bool allowed = std::all_of(tenant.begin(), tenant.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
  bool not_zero = std::any_of(tenant.begin(), tenant.end(), [](char c) { return c != '0' && c != '-'; });
  if (!allowed || !not_zero) return std::nullopt;
  return std::string(tenant);
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    Utf8Char c = decode_utf8(bytes, at);
    if (c.valid) out.append(bytes.substr(at, c.size));
    else out.push_back('?');
    at += c.size;
  }
  return out;
}

namespace {

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  X509_STORE* store = static_cast<HttpAgent*>(user)->store();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { lazy_curl::slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = lazy_curl::slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// What curl 8.6 and later return for a header line past its limit; earlier
// versions return CURLE_OUT_OF_MEMORY.
constexpr int kCurlTooLarge = 100;

// The one-line description of a failed transfer; `in_head`: no whole answer
// head had arrived.
std::string describe(CURLcode rc, const char* error_buffer, long connect_code, bool in_head) {
  std::string detail = error_buffer[0] != '\0' ? error_buffer : lazy_curl::easy_strerror(rc);
  if (connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
    return fmt::format("CONNECT proxy failed: the proxy answered {}", connect_code);
  }
  if (is_tls_failure(rc)) return detail;
  // curl holds a header line whole before handing it on, up to its own limit
  // (CURL_MAX_HTTP_HEADER), and fails a longer one as if memory ran out.
  if (in_head && (rc == CURLE_OUT_OF_MEMORY || static_cast<int>(rc) == kCurlTooLarge)) {
    return fmt::format("response header is too big: a header line over {} bytes", CURL_MAX_HTTP_HEADER);
  }
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "host not found";
    case CURLE_COULDNT_CONNECT:
      return "connection failed";
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout: global";
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Only https URLs reach curl: here the answer did not begin with an
      // HTTP status line, which curl takes for HTTP/0.9 and refuses.
      if (detail.find("HTTP/0.9") != std::string::npos) return "protocol: the answer is not HTTP/1.x";
      return fmt::format("other: {}", detail);
    case CURLE_URL_MALFORMAT:
      return fmt::format("bad uri: {}", detail);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
      return fmt::format("io: {}", detail);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
      return fmt::format("protocol: {}", detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects";
    case CURLE_PROXY:
      return fmt::format("CONNECT proxy failed: {}", detail);
    default:
      return fmt::format("other: {}", detail);
  }
}

Error not_reached(std::string description) {
  return make_error(ErrorKind::external, fmt::format("Could not reach Azure DevOps: {}", description));
}

Error cut_short(std::string description) {
  return make_error(ErrorKind::external, fmt::format("Azure DevOps' answer was cut short: {}", description));
}

bool is_text_type(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  std::string_view media(*content_type);
  media = trim_blanks(media.substr(0, media.find(';')));
  return ascii_lower(media).starts_with("text/");
}

// Sets every option of one transfer on a handle fresh from a reset. Everything
// pointed to must outlive the transfer.
void configure(CURL* handle, HttpAgent& agent, const Request& request, const ProxySetting* proxy,
               const HeaderList& headers, const std::string* body, Exchange& ex, char* error_buffer) {
  const auto& settings = agent.settings();
  lazy_curl::easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // curl copies string options.
  lazy_curl::easy_setopt(handle, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
  lazy_curl::easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  lazy_curl::easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  lazy_curl::easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lazy_curl::easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  lazy_curl::easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  lazy_curl::easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  lazy_curl::easy_setopt(handle, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  lazy_curl::easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  lazy_curl::easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  lazy_curl::easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  lazy_curl::easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  lazy_curl::easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  lazy_curl::easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &agent);
  lazy_curl::easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.call_timeout.count()));
  lazy_curl::easy_setopt(handle, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  lazy_curl::easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  lazy_curl::easy_setopt(handle, CURLOPT_BUFFERSIZE, kBufferSize);
  lazy_curl::easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  auto idle_seconds = std::chrono::ceil<std::chrono::seconds>(settings.idle_for).count();
  lazy_curl::easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long long>(idle_seconds, 1)));
  lazy_curl::easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
  lazy_curl::easy_setopt(handle, CURLOPT_NOPROXY, "");
  lazy_curl::easy_setopt(handle, CURLOPT_PROXY, proxy != nullptr ? proxy->url.c_str() : "");
  if (proxy != nullptr) {
    if (proxy->url.starts_with("https:")) {
      // TLS to the proxy itself, checked against the same store as the service.
      lazy_curl::easy_setopt(handle, CURLOPT_PROXY_SSLVERSION,
                             static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
      lazy_curl::easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
      lazy_curl::easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
      lazy_curl::easy_setopt(handle, CURLOPT_PROXY_CAINFO, nullptr);
      lazy_curl::easy_setopt(handle, CURLOPT_PROXY_CAPATH, nullptr);
    }
    lazy_curl::easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
    lazy_curl::easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (proxy->has_credentials) {
      lazy_curl::easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
      lazy_curl::easy_setopt(handle, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
      lazy_curl::easy_setopt(handle, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
    }
  }
  // The request's headers go to the service only, never to the proxy.
  lazy_curl::easy_setopt(handle, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  lazy_curl::easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
  if (body) {
    lazy_curl::easy_setopt(handle, CURLOPT_POST, 1L);
    lazy_curl::easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    lazy_curl::easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
  }
  lazy_curl::easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  lazy_curl::easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  lazy_curl::easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  lazy_curl::easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
  lazy_curl::easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);

}

}  // namespace

Result<HttpAnswer> http_send(HttpAgent& agent, const Request& request, const std::string& token) {
  if (std::string why; !curl_available(&why)) return std::unexpected(not_reached(why));

  // What cannot be formed is noted now and reported after the body check.
  auto url = parse_url(request.url, 0);
  bool formable = url.has_value() && header_value_sendable(token) &&
                  (!request.content_type || header_value_sendable(*request.content_type));

  // The bytes to send: the request's text, or what its base64 stands for.
  std::string decoded;
  const std::string* body = request.body ? &*request.body : nullptr;
  if (body != nullptr && request.base64) {
    auto bytes = decode_base64_strict(*body);
    if (!bytes) return fail(ErrorKind::user, "That upload isn't base64.");
    decoded = std::move(*bytes);
    body = &decoded;
  }
  if (!formable) {
    return fail(ErrorKind::user, fmt::format("\"{}\" isn't a request zelk can send.", request.url));
  }
  if (url->scheme != "https") {
    return std::unexpected(not_reached(fmt::format("configured for https only: {}", request.url)));
  }

  HeaderList headers;
  bool headers_ok = headers.add("authorization: Bearer " + token) &&
                    headers.add(request.text ? "accept: text/plain" : "accept: application/json") &&
                    headers.add("x-tfs-fedauthredirect: Suppress") &&
                    headers.add(!request.content_type        ? std::string("Content-Type:")
                                : request.content_type->empty() ? std::string("content-type;")
                                                                : "content-type: " + *request.content_type) &&
                    headers.add(kUserAgentHeader) && headers.add("accept-encoding: gzip") &&
                    headers.add("Expect:");
  if (!headers_ok) throw std::bad_alloc();  // curl could not copy a header line

  const std::string key = url->host + ":" + url->port;
  CURL* handle = agent.take(key);
  if (handle == nullptr) return std::unexpected(not_reached("other: cannot start a transfer"));
  lazy_curl::easy_reset(handle);

  const auto& settings = agent.settings();
  const ProxySetting* proxy =
      settings.proxy && !no_proxy_matches(settings.proxy->no_proxy, url->host) ? &*settings.proxy : nullptr;

  Exchange ex;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  configure(handle, agent, request, proxy, headers, body, ex, error_buffer.data());

  CURLcode rc = lazy_curl::easy_perform(handle);

  long status = 0;
  long connect_code = 0;
  lazy_curl::easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  lazy_curl::easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connect_code);

  if (rc != CURLE_OK) {
    lazy_curl::easy_cleanup(handle);
    // This process's shortage, not the service's: the request fails as one
    // that ran out of memory anywhere else does.
    if (ex.out_of_memory) throw std::bad_alloc();
    std::string description = ex.failure ? *ex.failure
                                         : describe(rc, error_buffer.data(), connect_code, !ex.head_done);
    return std::unexpected(ex.head_done ? cut_short(std::move(description)) : not_reached(std::move(description)));
  }
  // The kept handle must not point into this call; the reset keeps its connection.
  lazy_curl::easy_reset(handle);
  agent.give_back(key, handle);

  if (ex.gzip && ex.zs_input && !ex.zs_ended) {
    return std::unexpected(cut_short("gzip decompression failed: the stream ends early"));
  }
  HttpAnswer answer;
  answer.status = static_cast<std::uint16_t>(status);
  answer.content_type = std::move(ex.content_type);
  answer.resource_tenant = std::move(ex.tenant);
  // A valid body is moved, never copied: an answer is held once.
  if (is_valid_utf8(ex.body)) {
    answer.body = std::move(ex.body);
  } else if (is_text_type(answer.content_type)) {
    answer.body = replace_invalid_utf8(ex.body);
  } else {
    return std::unexpected(cut_short("io: stream did not contain valid UTF-8"));
  }
  return answer;
}

Transport transport_for(std::shared_ptr<HttpAgent> agent) {
  return [agent = std::move(agent)](const Request& request, const std::string& token) {
    return http_send(*agent, request, token);
  };
}

Transport new_transport() {
  HttpAgentSettings settings;
  settings.proxy = proxy_from_env([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  return transport_for(new_http_agent(std::move(settings)));
}

}  // namespace zelk
