// The page origins of the desktop shell's window. The shell serves its
// packaged web UI under these; the backend's access guard trusts exactly
// these three besides its own loopback origins. Both programs include this
// header so the lists cannot drift apart.
#pragma once

#include <array>
#include <string_view>

namespace common {

inline constexpr std::array<std::string_view, 3> ShellOrigins = {
    "zentu://localhost",
    "http://zentu.localhost",
    "https://zentu.localhost",
};

}  // namespace common
