// Comparing secrets (API and game tokens) without telling an attacker, by
// the time an answer takes, how much of a guess was right.
#pragma once

#include <string_view>

namespace common {

// TokenEqual compares a and b in time that depends only on their lengths,
// not on where they differ.
bool TokenEqual(std::string_view a, std::string_view b);

}  // namespace common
