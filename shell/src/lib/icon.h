// The application's icon, drawn by the program itself at any size: the
// window's icon and the tray's.
#pragma once

#include <cstdint>
#include <vector>

namespace lib {

// IconSizes are the sizes the window offers its window manager.
inline constexpr int IconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// IconRGBA is the icon as size × size pixels of 4 bytes (red, green, blue,
// alpha; not premultiplied), row by row from the top.
std::vector<std::uint8_t> IconRGBA(int size);

}  // namespace lib
