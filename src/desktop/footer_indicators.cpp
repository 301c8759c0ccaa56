/*
 * Turns connection and capture-driver status into glyphs on two buttons. The show methods reduce
 * their input to a signature and pass it to set_indicator, which compares it with the one last
 * stored under that key and fetches a glyph only when they differ. The last connection status
 * stays in info_, so the tooltip text is worked out on demand from the same data as the glyph.
 */
#include "desktop/footer_indicators.h"

#include "desktop/qt_text.h"
#include "desktop/status_icons.h"
#include "desktop/tooltip.h"

#include <QPixmap>

#include <cmath>

namespace hopwatch
{

FooterIndicators::FooterIndicators(QPushButton* remote, QPushButton* capture, std::string cloud_host,
                                   std::function<QString()> capture_hint)
    : remote_(remote), capture_(capture), cloud_host_(std::move(cloud_host))
{
    for (QPushButton* button : {remote_, capture_})
        button->setIconSize(QSize(GLYPH, GLYPH));
    set_indicator(remote_, "remote", {"remote", "offline", 0, false});
    // The callback holds this object's address, so the object must stay in place for as long as
    // the tooltip can ask for text.
    new Tooltip(remote_, [this] { return remote_hint(); });
    new Tooltip(capture_, std::move(capture_hint));
}

QIcon FooterIndicators::indicator_image(const IndicatorSignature& signature, double ratio)
{
    const auto key = std::make_pair(signature, ratio);
    if (const auto found = cache_.find(key); found != cache_.end())
        return found->second;
    // Logical to device pixels: 28 at a ratio of 1.25 draws 35, and the ratio set on the pixmap
    // keeps it 28 wide on the button.
    const int pixels = static_cast<int>(std::lround(GLYPH * ratio));
    QPixmap pixmap =
        QPixmap::fromImage(status_icon(signature.kind, signature.state, signature.count, signature.more, pixels));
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
    // Anything but an object becomes an empty one, which the lookups below and remote_hint rely
    // on.
    info_ = info.is_object() ? info : Json::object();
    const RemoteSummary summary = remote_summary(info_, cloud_host_);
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
    // Busy wins over present, so a driver that is already there still shows as busy during work.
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
