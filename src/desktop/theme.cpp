#include "desktop/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStringList>
#include <QStyleFactory>

namespace hopwatch::theme
{

namespace
{

QString first_installed(const QStringList& wanted, const QString& fallback)
{
    const QStringList families = QFontDatabase::families();
    for (const QString& family : wanted)
    {
        if (families.contains(family, Qt::CaseInsensitive))
            return family;
    }
    return fallback;
}

} // namespace

QString ui_family()
{
    static const QString family = first_installed({"Segoe UI", "Noto Sans", "DejaVu Sans", "Liberation Sans"},
                                                  QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    return family;
}

QString mono_family()
{
    static const QString family = first_installed({"Consolas", "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono"},
                                                  QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    return family;
}

QFont ui_font(int pixel_size, bool bold)
{
    QFont font(ui_family());
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    return font;
}

QFont mono_font(int pixel_size)
{
    QFont font(mono_family());
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(pixel_size);
    return font;
}

QFont ui_font_points(int point_size)
{
    QFont font(ui_family());
    font.setPointSize(point_size);
    return font;
}

void apply(QApplication& app)
{
    // Fusion follows the palette on every platform; native styles may ignore it.
    app.setStyle(QStyleFactory::create("Fusion"));
    const QColor disabled(0x68, 0x68, 0x68);
    QPalette palette;
    palette.setColor(QPalette::Window, WINDOW_BACKGROUND);
    palette.setColor(QPalette::WindowText, TEXT);
    palette.setColor(QPalette::Base, FIELD);
    palette.setColor(QPalette::AlternateBase, PANEL);
    palette.setColor(QPalette::Text, TEXT);
    palette.setColor(QPalette::Button, QColor(0x30, 0x30, 0x30));
    palette.setColor(QPalette::ButtonText, TEXT);
    palette.setColor(QPalette::ToolTipBase, QColor(0x30, 0x30, 0x30));
    palette.setColor(QPalette::ToolTipText, QColor(0xee, 0xee, 0xee));
    palette.setColor(QPalette::Highlight, QColor(0x26, 0x4f, 0x78));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, MUTED);
    palette.setColor(QPalette::Light, QColor(0x45, 0x45, 0x45));
    palette.setColor(QPalette::Midlight, QColor(0x3a, 0x3a, 0x3a));
    palette.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x30));
    palette.setColor(QPalette::Dark, QColor(0x14, 0x14, 0x14));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Disabled, QPalette::Text, disabled);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    app.setPalette(palette);
    app.setFont(ui_font(12));
}

} // namespace hopwatch::theme
