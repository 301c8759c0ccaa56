#pragma once

// What the view's two source files share: colours, the plot's margins and record texts.

#include "common/json.h"

#include <QColor>
#include <QString>

#include <cstdio>
#include <optional>
#include <string>

namespace hopwatch::ping_view_support
{

inline const QColor CHART_BACKGROUND(0x1c, 0x1c, 0x1c);
inline const QColor GRID(0x36, 0x36, 0x36);
inline const QColor AXIS_TEXT(0x99, 0x99, 0x99);
inline const QColor CAPTION(0xaa, 0xaa, 0xaa);
inline const QColor DETAILS_TEXT(0xee, 0xee, 0xee);
inline const QColor DETAILS_FILL(0x30, 0x30, 0x30);

// Qt measures in device-independent pixels, so the display scaling is already divided out.
constexpr double SCALING = 1.0;

constexpr int PLOT_LEFT = 44;
constexpr int PLOT_TOP = 22;
constexpr int PLOT_RIGHT_GAP = 14;
constexpr int PLOT_BOTTOM_GAP = 28;

inline QString from_utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Fixed decimals, rounding the exact value as printf does (ties to even), e.g. 30.666 -> "31".
inline QString fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return QString::fromLatin1(text);
}

} // namespace hopwatch::ping_view_support
