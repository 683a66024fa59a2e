// Whether this test program was built with a sanitizer runtime (ASan, TSan or UBSan's companions).
// Tests whose figures or limits the runtime itself distorts (peak memory with shadow memory and a
// quarantine; an address-space or descriptor limit the runtime needs room under) ask this and
// check those figures in the plain build only. Any thread.
#pragma once

namespace quorvas_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

}  // namespace quorvas_test
