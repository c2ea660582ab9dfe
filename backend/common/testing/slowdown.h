// How long a test may wait for what it waits on. Tests wait for events (a
// log line, a state, a request seen), never for a time to pass; the limit
// of such a wait only ends one that would never succeed, so it must not end
// one that is merely slow. ZD_TEST_SLOWDOWN in the environment (a number,
// at least 1; 1 when unset) multiplies every such limit, for machines that
// run the tests far slower than a developer's: sanitizer builds, a busy
// CI machine. The node tests read the same variable.
//
//   for (auto end = Clock::now() + common::testing::Scaled(5s); Clock::now() < end;) ...
//
// Header-only.
#pragma once

#include <chrono>
#include <cstdlib>

namespace common::testing {

// Slowdown is ZD_TEST_SLOWDOWN: 1 when unset, unreadable or below 1.
inline double Slowdown() {
  static const double factor = [] {
    const char* text = std::getenv("ZD_TEST_SLOWDOWN");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double f = std::strtod(text, &end);
    return end != text && f >= 1 && f <= 1000 ? f : 1.0;
  }();
  return factor;
}

// Scaled is a wait's limit on this machine: limit times Slowdown().
template <typename Rep, typename Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> limit) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::chrono::duration<double, std::milli>(limit).count() * Slowdown()));
}

}  // namespace common::testing
