// Text helpers shared by normalisation and validation. Texts are UTF-8;
// lengths count code points (each lead byte, so a byte of ill-formed UTF-8
// that is not a continuation byte counts as one).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace config {

// trimSpace removes Unicode white space at both ends, as Go's
// strings.TrimSpace does.
std::string_view trimSpace(std::string_view s);

std::size_t runeCount(std::string_view s);

// cutRunes returns the first n code points of s, never splitting one.
std::string_view cutRunes(std::string_view s, std::size_t n);

}  // namespace config
