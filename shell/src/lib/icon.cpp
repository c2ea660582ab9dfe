// The icon: a dark rounded tile with an open ring (the delay) around a play
// mark, drawn with 4 × 4 samples per pixel.
#include "lib/icon.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lib {
namespace {

struct rgb {
  double r, g, b;
};

constexpr rgb Tile{0.086, 0.094, 0.114};
constexpr rgb Ring{0.176, 0.851, 0.659};
constexpr rgb Mark{0.965, 0.969, 0.976};

bool inTile(double x, double y) {
  constexpr double inset = 0.03, radius = 0.22;
  const double cx = std::clamp(x, inset + radius, 1 - inset - radius);
  const double cy = std::clamp(y, inset + radius, 1 - inset - radius);
  return x >= inset && x <= 1 - inset && y >= inset && y <= 1 - inset &&
         (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

bool inRing(double x, double y) {
  const double dx = x - 0.5, dy = y - 0.5, d = std::sqrt(dx * dx + dy * dy);
  if (d < 0.26 || d > 0.345) return false;
  // Open at the upper right, like a dial that has not come round yet.
  const double angle = std::atan2(-dy, dx);
  return !(angle > std::numbers::pi / 6 && angle < std::numbers::pi / 2.4);
}

bool inMark(double x, double y) {
  // The triangle (0.42, 0.35), (0.42, 0.65), (0.68, 0.5).
  if (x < 0.42) return false;
  const double half = 0.15 * (0.68 - x) / 0.26;
  return std::abs(y - 0.5) <= half;
}

}  // namespace

std::vector<std::uint8_t> IconRGBA(int size) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4);
  constexpr int n = 4;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < n; ++sy) {
        for (int sx = 0; sx < n; ++sx) {
          const double u = (x + (sx + 0.5) / n) / size, v = (y + (sy + 0.5) / n) / size;
          if (!inTile(u, v)) continue;
          const rgb c = inMark(u, v) ? Mark : inRing(u, v) ? Ring : Tile;
          r += c.r, g += c.g, b += c.b, a += 1;
        }
      }
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
      if (a > 0) {
        p[0] = static_cast<std::uint8_t>(std::lround(255 * r / a));
        p[1] = static_cast<std::uint8_t>(std::lround(255 * g / a));
        p[2] = static_cast<std::uint8_t>(std::lround(255 * b / a));
      }
      p[3] = static_cast<std::uint8_t>(std::lround(255 * a / (n * n)));
    }
  }
  return px;
}

}  // namespace lib
