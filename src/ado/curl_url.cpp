/*
 * Reads an address with libcurl's URL API into UrlParts. parse_url sets the whole text on a fresh
 * handle, then reads each part back through url_part, which copies curl's string and releases it
 * with curl_free.
 */
#include "ado/curl_url.hpp"

#include "ado/curl_loader.hpp"
#include "ascii.hpp"

#include <memory>

namespace zelk {

namespace {

// None both when curl reports an error for the part, such as one that is absent, and when it hands
// back no string.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (lazy_curl::url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  lazy_curl::free(value);
  return out;
}

}  // namespace

std::optional<UrlParts> parse_url(const std::string& text, unsigned flags) {
  // url_cleanup runs on every return. A null handle from an unloaded curl fails the check below.
  std::unique_ptr<CURLU, decltype(&lazy_curl::url_cleanup)> url(lazy_curl::url(), lazy_curl::url_cleanup);
  if (!url || lazy_curl::url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(url.get(), CURLUPART_HOST, 0);
  // Scheme and host are required; an empty host counts as none.
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = ascii_lower(*scheme);
  parts.host = ascii_lower(*host);
  parts.port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  parts.user = url_part(url.get(), CURLUPART_USER, CURLU_URLDECODE).value_or("");
  parts.password = url_part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  return parts;
}

}  // namespace zelk
