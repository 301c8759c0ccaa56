#include "desktop/status_icons.h"

#include "desktop/chart_image.h"

#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <stdexcept>

namespace hopwatch
{

namespace
{

constexpr int CANVAS = 128;

QColor state_colour(std::string_view state)
{
    if (state == "offline")
        return QColor(0x93, 0x93, 0x93);
    if (state == "unlinked" || state == "missing")
        return QColor(0xe5, 0xb5, 0x5a);
    if (state == "linked" || state == "installed")
        return QColor(0x64, 0xcf, 0x8d);
    if (state == "busy")
        return QColor(0x7d, 0xb5, 0xff);
    throw std::invalid_argument("unknown indicator state: " + std::string(state));
}

// Boxes are inclusive pixel boxes whose outline of `width` lies inside them.
QRectF inside(double left, double top, double right, double bottom, double width)
{
    return QRectF(left + width / 2, top + width / 2, right + 1 - left - width, bottom + 1 - top - width);
}

QPen pen(const QColor& colour, double width)
{
    QPen out(colour, width);
    out.setCapStyle(Qt::FlatCap);
    out.setJoinStyle(Qt::MiterJoin);
    return out;
}

// Angles in degrees, clockwise from 3 o'clock, drawn clockwise from `from` to `to`.
void arc(QPainter& painter, QRectF box, double from, double to)
{
    const double sweep = std::fmod(std::fmod(to - from, 360.0) + 360.0, 360.0);
    painter.drawArc(box, static_cast<int>(std::lround(-from * 16)), static_cast<int>(std::lround(-sweep * 16)));
}

// Straight lines are centred on the path through the pixel centres.
void line(QPainter& painter, double x1, double y1, double x2, double y2)
{
    painter.drawLine(QPointF(x1 + 0.5, y1 + 0.5), QPointF(x2 + 0.5, y2 + 0.5));
}

void draw_remote(QPainter& painter, const QColor& colour, std::string_view state, int count, bool more)
{
    painter.setBrush(Qt::NoBrush);
    painter.setPen(pen(colour, 7));
    arc(painter, inside(16, 34, 68, 86, 7), 80, 260);
    arc(painter, inside(37, 15, 97, 77, 7), 180, 360);
    arc(painter, inside(71, 35, 116, 85, 7), 265, 90);
    line(painter, 39, 84, 91, 84);
    painter.setPen(pen(colour, 6));
    painter.drawEllipse(inside(41, 48, 62, 69, 6));
    line(painter, 60, 64, 85, 64);
    line(painter, 85, 64, 85, 74);
    if (state == "offline")
    {
        painter.setPen(pen(colour, 7));
        line(painter, 23, 98, 106, 19);
    }
    if (state != "linked")
        return;
    const auto [text, size] = badge_text(count, more);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x23, 0x86, 0x36));
    painter.drawRoundedRect(QRectF(58, 79, 69, 46), 17, 17);
    QFont font(QStringLiteral("Segoe UI"));
    font.setBold(true);
    font.setPixelSize(size);
    if (QFontInfo(font).family() != QStringLiteral("Segoe UI"))
    {
        font = QGuiApplication::font();
        font.setBold(true);
        font.setPixelSize(29);
    }
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(92 - 60, 101.5 - 30, 120, 60), Qt::AlignCenter, text);
}

void draw_adapter(QPainter& painter, const QColor& colour, std::string_view state)
{
    painter.setBrush(Qt::NoBrush);
    painter.setPen(pen(colour, 7));
    painter.drawRoundedRect(inside(16, 18, 112, 76, 7), 10 - 3.5, 10 - 3.5);
    painter.setPen(pen(colour, 6));
    for (const int x : {40, 61, 82})
        line(painter, x, 58, x, 75);
    if (state == "installed")
    {
        painter.setPen(pen(colour, 8));
        line(painter, 42, 101, 58, 115);
        line(painter, 58, 115, 91, 83);
    }
    else if (state == "missing")
    {
        painter.setPen(pen(colour, 7));
        line(painter, 64, 85, 64, 117);
        line(painter, 44, 101, 64, 120);
        line(painter, 64, 120, 84, 101);
    }
    else
    {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        for (const int x : {39, 64, 89})
            painter.drawEllipse(QRectF(x - 5, 101, 11, 11));
    }
}

} // namespace

RemoteSummary remote_summary(const Json& info, std::string_view cloud_host)
{
    const std::string host(cloud_host);
    const auto flag = [&info](const char* key) {
        const auto found = info.find(key);
        return found != info.end() && found->is_boolean() && found->get<bool>();
    };
    const auto text = [&info](const char* key) {
        const auto found = info.find(key);
        return found != info.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    if (!flag("connected"))
        return {"offline",
                "Not connected to " + host + ".\n" + text("status") + "\nClick to copy the saved remote-access key."};
    std::vector<std::string> names;
    if (const auto accounts = info.find("remote_accounts"); accounts != info.end() && accounts->is_array())
        for (const Json& name : *accounts)
            names.push_back(name.is_string() ? name.get<std::string>() : name.dump());
    if (names.empty())
        return {"unlinked", "Connected to " + host + ".\n" +
                                (flag("accounts_known") ? "No remote accounts connected."
                                                        : "Remote account status is not available yet.") +
                                "\nClick to copy the remote-access key."};
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : ", ") + name;
    return {"linked", "Connected to " + host + " \u00b7 " + std::to_string(names.size()) +
                          (flag("remote_accounts_more") ? "+" : "") + " remote accounts\n" + joined +
                          "\nClick to copy the remote-access key."};
}

std::pair<QString, int> badge_text(int count, bool more)
{
    QString text = QString::number(count < 100 ? count : 99);
    if (more || count >= 100)
        text += QLatin1Char('+');
    return {text, text.size() < 3 ? 32 : 25};
}

QImage status_icon(std::string_view kind, std::string_view state, int count, bool more, int size)
{
    const QColor colour = state_colour(state);
    QImage canvas(CANVAS, CANVAS, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        if (kind == "remote")
            draw_remote(painter, colour, state, count, more);
        else
            draw_adapter(painter, colour, state);
    }
    return lanczos_scaled(canvas, QSize(size, size));
}

} // namespace hopwatch
