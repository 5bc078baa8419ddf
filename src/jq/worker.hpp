// What the --jq filter's parent must know of its child.
#pragma once

// A sanitizer's child cannot be bounded through its address space (the
// sanitizer reserves vast ranges): it gets the sanitizer's own limits instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELK_JQ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELK_JQ_SANITIZED 1
#endif
#endif
