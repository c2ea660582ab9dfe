// Valve's key-value text format as Steam writes it (libraryfolders.vdf,
// registry.vdf): the package's own reader, shared with its tests and the
// fuzzer. Texts are read as bytes; nothing is decoded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gsi {

// tokenizeVDF splits text into tokens: quoted texts (without the quotes;
// a backslash keeps itself and the byte after it; an unclosed quote runs
// to the end), "{" and "}" alone, and bare words. "//" comments run to the
// end of the line; tab, LF, VT, FF, CR, blank and the bytes 0x85 and 0xA0
// separate tokens.
std::vector<std::string> tokenizeVDF(std::string_view text);

// steamPathIn is the registry walk behind SteamPath: the value "SteamPath"
// under Registry/HKCU/Software/Valve/Steam of a registry.vdf text, keys
// compared without case; "" when absent. Unbalanced braces end nothing
// early: a stray "}" is passed over, a missing one ends the text.
std::string steamPathIn(std::string_view text);

}  // namespace gsi
