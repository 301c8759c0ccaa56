#include "ping/series_color.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace hopwatch
{

namespace
{

constexpr std::array<const char*, 8> FIXED_COLORS = {"#75baff", "#f6b76c", "#bba0ff", "#54d2c0",
                                                     "#f385a1", "#c8db71", "#ff966c", "#94a9ff"};

} // namespace

std::string series_color(std::size_t index)
{
    if (index < FIXED_COLORS.size())
        return FIXED_COLORS[index];
    double whole = 0;
    const double hue = std::modf(static_cast<double>(index) * 0.61803398875, &whole);
    const double saturation = 0.5;
    const double value = 0.95;
    // The six-sector HSV formula.
    const int sector = static_cast<int>(hue * 6.0);
    const double f = hue * 6.0 - sector;
    const double p = value * (1.0 - saturation);
    const double q = value * (1.0 - saturation * f);
    const double t = value * (1.0 - saturation * (1.0 - f));
    double r = 0, g = 0, b = 0;
    switch (sector % 6)
    {
    case 0:
        r = value, g = t, b = p;
        break;
    case 1:
        r = q, g = value, b = p;
        break;
    case 2:
        r = p, g = value, b = t;
        break;
    case 3:
        r = p, g = q, b = value;
        break;
    case 4:
        r = t, g = p, b = value;
        break;
    default:
        r = value, g = p, b = q;
        break;
    }
    // nearbyint rounds halves to even in the default rounding mode.
    const auto channel = [](double c) { return static_cast<int>(std::nearbyint(c * 255.0)); };
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", channel(r), channel(g), channel(b));
    return text;
}

} // namespace hopwatch
