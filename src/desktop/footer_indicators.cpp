/*
 * Turns the state of the cloud connection and of the capture driver into icons on two buttons.
 * Both show methods reduce their input to an IndicatorSignature and pass it to set_indicator,
 * which compares it with the last one stored under the button's key and stops there when they are
 * equal. Otherwise indicator_image supplies the icon from the cache, or draws and caches it. The
 * remote tooltip is worked out on demand from the info that show_remote kept, so it can change
 * while the icon stays the same.
 */
#include "desktop/footer_indicators.h"

#include "desktop/qt_text.h"
#include "desktop/status_icons.h"
#include "desktop/theme.h"
#include "desktop/tooltip.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace hopwatch
{

FooterIndicators::FooterIndicators(QPushButton* remote, QPushButton* capture, std::string cloud_host,
                                   std::function<QString()> capture_hint)
    : remote_(remote), capture_(capture), cloud_host_(std::move(cloud_host))
{
    for (QPushButton* button : {remote_, capture_})
        button->setIconSize(QSize(GLYPH, GLYPH));
    // Only the remote button gets a glyph here; the capture button has none from this class until
    // the first show_capture.
    set_indicator(remote_, "remote", {"remote", "offline", 0, false});
    new Tooltip(remote_, [this] { return remote_hint(); });
    new Tooltip(capture_, std::move(capture_hint));
}

namespace
{

// At 28 px the glyph's own badge text is some 6 px tall and blurred by the scaling: a badge drawn at the
// button's own resolution, with text of a readable size, goes over it.
void draw_readable_badge(QImage& glyph, int count, bool more, double ratio)
{
    const QString text = badge_text(count, more).first;
    QPainter painter(&glyph);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // From here on the coordinates are logical pixels: at ratio 1.5 the image is requested 42
    // pixels wide, and x = 28 lands on its right edge.
    painter.scale(ratio, ratio);
    QFont font = theme::ui_font(text.size() < 3 ? 11 : 10, true);
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    const double height = 13;
    // The box widens with the text but never below 15, and it is anchored to the glyph's bottom
    // right corner.
    const double width = std::max(15.0, metrics.horizontalAdvance(text) + 5);
    const QRectF box(FooterIndicators::GLYPH - width, FooterIndicators::GLYPH - height, width, height);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x23, 0x86, 0x36));
    painter.drawRoundedRect(box, 5, 5);
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, text);
}

} // namespace

QIcon FooterIndicators::indicator_image(const IndicatorSignature& signature, double ratio)
{
    // The ratio belongs to the key because the same signature needs a different number of pixels
    // on a screen with other scaling.
    const auto key = std::make_pair(signature, ratio);
    if (const auto found = cache_.find(key); found != cache_.end())
        return found->second;
    const int pixels = static_cast<int>(std::lround(GLYPH * ratio));
    QImage glyph = status_icon(signature.kind, signature.state, signature.count, signature.more, pixels);
    if (signature.kind == "remote" && signature.state == "linked")
        draw_readable_badge(glyph, signature.count, signature.more, ratio);
    QPixmap pixmap = QPixmap::fromImage(glyph);
    // Declares a 42-pixel image at ratio 1.5 to be 28 logical pixels, the icon size set on the
    // buttons.
    pixmap.setDevicePixelRatio(ratio);
    QIcon icon;
    // The same glyph when the button is disabled: the installed driver is shown, not greyed out.
    icon.addPixmap(pixmap, QIcon::Normal);
    icon.addPixmap(pixmap, QIcon::Disabled);
    return cache_.emplace(key, icon).first->second;
}

bool FooterIndicators::set_indicator(QPushButton* button, const std::string& key, const IndicatorSignature& signature)
{
    const auto found = states_.find(key);
    if (found != states_.end() && found->second == signature)
        return false;
    button->setIcon(indicator_image(signature, button->devicePixelRatioF()));
    button->update();
    states_[key] = signature;
    ++repaints_;
    return true;
}

void FooterIndicators::show_remote(const Json& info)
{
    // Anything but an object becomes an empty one, so the summary and the lookups here and in
    // remote_hint can rely on an object.
    info_ = info.is_object() ? info : Json::object();
    const RemoteSummary summary = remote_summary(info_, cloud_host_);
    // Stays 0 unless the state is linked, so accounts coming or going in another state do not
    // alter the count in the signature.
    int count = 0;
    if (summary.state == "linked")
        if (const auto accounts = info_.find("remote_accounts"); accounts != info_.end() && accounts->is_array())
            count = static_cast<int>(accounts->size());
    const auto more = info_.find("remote_accounts_more");
    set_indicator(remote_, "remote",
                  {"remote", summary.state, count, more != info_.end() && more->is_boolean() && more->get<bool>()});
}

void FooterIndicators::show_capture(bool busy, bool present)
{
    // Busy wins over present: with both set the button shows busy, and it cannot be clicked.
    set_indicator(capture_, "npcap", {"npcap", busy ? "busy" : present ? "installed" : "missing", 0, false});
    const bool clickable = !busy && !present;
    if (capture_->isEnabled() != clickable)
        capture_->setEnabled(clickable);
}

QString FooterIndicators::remote_hint() const
{
    return qt(remote_summary(info_, cloud_host_).hover);
}

} // namespace hopwatch
