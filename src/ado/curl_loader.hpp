// libcurl, loaded on first use rather than when the program starts: with the
// libraries it needs it would cost more start-up time than the rest of zelk.
//
// The functions of namespace lazy_curl are libcurl's own without the "curl_"
// prefix (lazy_curl::easy_init is curl_easy_init). Include this header only
// where libcurl is used.
#pragma once

#include <curl/curl.h>

#include <string>

namespace zelk {

// Loads libcurl and runs its global set-up, once per process (thread-safe).
// False, with the reason, when it cannot be loaded; every function below then
// fails the way libcurl reports failures (an error code or a null pointer).
bool curl_available(std::string* why = nullptr);

namespace lazy_curl {

namespace detail {
using SetOpt = CURLcode (*)(CURL*, CURLoption, ...);
using GetInfo = CURLcode (*)(CURL*, CURLINFO, ...);
SetOpt setopt();
GetInfo getinfo();
}  // namespace detail

CURL* easy_init();
void easy_cleanup(CURL* handle);
void easy_reset(CURL* handle);
CURLcode easy_perform(CURL* handle);
const char* easy_strerror(CURLcode code);
curl_slist* slist_append(curl_slist* list, const char* line);
void slist_free_all(curl_slist* list);
CURLU* url();
void url_cleanup(CURLU* url);
CURLUcode url_get(const CURLU* url, CURLUPart part, char** value, unsigned int flags);
CURLUcode url_set(CURLU* url, CURLUPart part, const char* value, unsigned int flags);
void free(void* pointer);

template <class T>
CURLcode easy_setopt(CURL* handle, CURLoption option, T value) {
  auto fn = detail::setopt();
  return fn != nullptr ? fn(handle, option, value) : CURLE_FAILED_INIT;
}

template <class T>
CURLcode easy_getinfo(CURL* handle, CURLINFO info, T value) {
  auto fn = detail::getinfo();
  return fn != nullptr ? fn(handle, info, value) : CURLE_FAILED_INIT;
}

}  // namespace lazy_curl
}  // namespace zelk
