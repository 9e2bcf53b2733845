#include "context/window_icon.hpp"

#include <algorithm>
#include <cmath>

namespace quarn_desktop::context {
namespace {

constexpr int kSize = 16;
constexpr double kCentre = 8.0;   // pixel centres sit at x + 0.5
constexpr double kRadius = 7.5;   // the disc's rim
constexpr double kRingIn = 3.5;   // the emblem's ring, between these radii
constexpr double kRingOut = 5.0;

struct Rgb {
  double r, g, b;
};
constexpr Rgb kAmber{255, 193, 7};
constexpr Rgb kOrange{245, 124, 0};
constexpr Rgb kDeepOrange{216, 84, 0};

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

Rgb mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

}  // namespace

host::RgbaImage default_window_icon() {
  host::RgbaImage image;
  image.width = kSize;
  image.height = kSize;
  image.pixels.reserve(kSize * kSize * 4);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double d = std::hypot(x + 0.5 - kCentre, y + 0.5 - kCentre);
      // Amber in the middle darkening to orange at the rim, lit from the top.
      Rgb c = mix(kAmber, kOrange, clamp01(d / kRadius * 0.8 + (y + 0.5) / kSize * 0.2));
      // The ring, with a one-pixel blend on each side so it stays soft.
      const double ring = clamp01(std::min(d - kRingIn + 0.5, kRingOut - d + 0.5));
      c = mix(c, kDeepOrange, ring);
      // Coverage of the disc: full inside, fading over the rim's last pixel.
      const double alpha = clamp01(kRadius - d + 0.5);
      image.pixels.insert(image.pixels.end(), {byte(c.r), byte(c.g), byte(c.b), byte(alpha * 255)});
    }
  }
  return image;
}

}  // namespace quarn_desktop::context
