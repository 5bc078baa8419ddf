/*
 * Binds libcurl's functions from libcurl.so.4 at first use and hands them out through
 * curl_available and the lazy_curl wrappers. load opens the library, binds each function by name
 * and runs curl's global set-up. api keeps the result in a function-local static, so this happens
 * once, on the first call from any thread. When any step fails, every function pointer is left
 * null, and each wrapper returns curl's own failure value instead of calling through.
 */
#include "ado/curl_loader.hpp"

#include "platform/library.hpp"

namespace zelk {

namespace {

// The bound functions. ok is set only after every one was found and curl_global_init succeeded;
// otherwise why holds the reason.
struct Api {
  bool ok = false;
  std::string why;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  lazy_curl::detail::SetOpt easy_setopt = nullptr;
  lazy_curl::detail::GetInfo easy_getinfo = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  void (*free)(void*) = nullptr;
};

Api load() {
  Api api;
  auto library = platform::SharedLibrary::open("libcurl.so.4", platform::LibraryLoad::Load);
  if (!library) {
    api.why = library.error().message;
    return api;
  }
  // bind keeps going past a missing name, so one check after the last bind covers all fifteen.
  bool found = true;
  auto bind = [&](auto& slot, const char* name) {
    if (!library->bind(slot, name)) found = false;
  };
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_reset, "curl_easy_reset");
  bind(api.easy_perform, "curl_easy_perform");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.url, "curl_url");
  bind(api.url_cleanup, "curl_url_cleanup");
  bind(api.url_get, "curl_url_get");
  bind(api.url_set, "curl_url_set");
  bind(api.free, "curl_free");
  if (!found) {
    api.why = "libcurl.so.4 lacks a function zelk needs";
    return api;
  }
  // Once, before any transfer, as libcurl requires.
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    api.why = "libcurl could not be initialised";
    return api;
  }
  api.ok = true;
  return api;
}

// The loaded library; its functions are null when loading failed.
const Api& api() {
  // The lambda runs once, and concurrent first calls wait for it under the rules for static
  // locals. A failed load is replaced by a fresh Api that keeps only the reason. Functions that
  // were bound before a later step failed are therefore never called.
  static const Api loaded = [] {
    Api a = load();
    if (!a.ok) {
      Api failed;
      failed.why = a.why;
      return failed;
    }
    return a;
  }();
  return loaded;
}

}  // namespace

// why is written only on failure and only when the caller passed one.
bool curl_available(std::string* why) {
  const Api& a = api();
  if (!a.ok && why != nullptr) *why = a.why;
  return a.ok;
}

namespace lazy_curl {

namespace detail {
// The variadic setopt and getinfo are handed out as pointers; the templates in the header test
// them for null themselves.
SetOpt setopt() { return api().easy_setopt; }
GetInfo getinfo() { return api().easy_getinfo; }
}  // namespace detail

// Each wrapper tests its own pointer, so after a failed load every call takes the fallback.
CURL* easy_init() { return api().easy_init ? api().easy_init() : nullptr; }
void easy_cleanup(CURL* handle) {
  if (api().easy_cleanup) api().easy_cleanup(handle);
}
void easy_reset(CURL* handle) {
  if (api().easy_reset) api().easy_reset(handle);
}
CURLcode easy_perform(CURL* handle) {
  return api().easy_perform ? api().easy_perform(handle) : CURLE_FAILED_INIT;
}
const char* easy_strerror(CURLcode code) {
  return api().easy_strerror ? api().easy_strerror(code) : "libcurl is not loaded";
}
curl_slist* slist_append(curl_slist* list, const char* line) {
  return api().slist_append ? api().slist_append(list, line) : nullptr;
}
void slist_free_all(curl_slist* list) {
  if (api().slist_free_all) api().slist_free_all(list);
}
CURLU* url() { return api().url ? api().url() : nullptr; }
void url_cleanup(CURLU* url) {
  if (api().url_cleanup) api().url_cleanup(url);
}
// With no library loaded, CURLUE_OUT_OF_MEMORY reports the failure and *value is left untouched.
CURLUcode url_get(const CURLU* url, CURLUPart part, char** value, unsigned int flags) {
  return api().url_get ? api().url_get(url, part, value, flags) : CURLUE_OUT_OF_MEMORY;
}
CURLUcode url_set(CURLU* url, CURLUPart part, const char* value, unsigned int flags) {
  return api().url_set ? api().url_set(url, part, value, flags) : CURLUE_OUT_OF_MEMORY;
}
void free(void* pointer) {
  if (api().free) api().free(pointer);
}

}  // namespace lazy_curl
}  // namespace zelk
