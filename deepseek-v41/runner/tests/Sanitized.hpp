// Test support: whether the program runs under a sanitizer that maps shadow memory for every page
// it touches, so that a touched page costs more than its own size in the footprint and the
// resident set.
#pragma once

namespace corvane::v41runnertest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

}  // namespace corvane::v41runnertest
