// Which sanitizer the test runs under, for the few tests whose subject the
// sanitizer's runtime replaces (the heap) or needs (spare descriptors).
// gcc and clang tell it apart: gcc by a macro, clang by __has_feature.
//
//   if (common::testing::UnderASan) GTEST_SKIP() << "the sanitizer's allocator ...";
//
// Header-only.
#pragma once

namespace common::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool UnderASan = true;
#elif defined(__has_feature)
inline constexpr bool UnderASan = __has_feature(address_sanitizer);
#else
inline constexpr bool UnderASan = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool UnderTSan = true;
#elif defined(__has_feature)
inline constexpr bool UnderTSan = __has_feature(thread_sanitizer);
#else
inline constexpr bool UnderTSan = false;
#endif

}  // namespace common::testing
