#include "desktop/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace hopwatch::theme
{

void apply(QApplication& app)
{
    // Fusion follows the palette on every platform; native styles may ignore it.
    app.setStyle(QStyleFactory::create("Fusion"));
    QPalette palette;
    palette.setColor(QPalette::Window, WINDOW_BACKGROUND);
    palette.setColor(QPalette::WindowText, TEXT);
    palette.setColor(QPalette::Base, QColor(0x25, 0x25, 0x26));
    palette.setColor(QPalette::AlternateBase, QColor(0x2d, 0x2d, 0x30));
    palette.setColor(QPalette::Text, TEXT);
    palette.setColor(QPalette::Button, QColor(0x2d, 0x2d, 0x30));
    palette.setColor(QPalette::ButtonText, TEXT);
    palette.setColor(QPalette::ToolTipBase, QColor(0x25, 0x25, 0x26));
    palette.setColor(QPalette::ToolTipText, TEXT);
    palette.setColor(QPalette::Highlight, QColor(0x26, 0x4f, 0x78));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x8a, 0x8a));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6e, 0x6e, 0x6e));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x6e, 0x6e, 0x6e));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x6e, 0x6e, 0x6e));
    app.setPalette(palette);
}

} // namespace hopwatch::theme
