#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;

namespace hopwatch::theme
{

inline const QColor WINDOW_BACKGROUND{0x19, 0x19, 0x19};
inline const QColor PANEL{0x22, 0x22, 0x22};
inline const QColor FIELD{0x2c, 0x2c, 0x2c};
inline const QColor EDGE{0x39, 0x39, 0x39};
inline const QColor TEXT{0xed, 0xed, 0xed};
inline const QColor MUTED{0xaa, 0xaa, 0xaa};
inline const QColor PRIMARY_COLOR{0x23, 0x86, 0x36};

// The dark appearance every window of the app shares: Fusion style, palette, default font.
void apply(QApplication& app);

// Font families: Segoe UI and Consolas where installed, else the closest Linux fonts.
QString ui_family();
QString mono_family();

// Sizes in logical pixels, as the window's layout is measured.
QFont ui_font(int pixel_size, bool bold = false);
QFont mono_font(int pixel_size);

// Size in points, as tooltips are measured.
QFont ui_font_points(int point_size);

} // namespace hopwatch::theme
