#pragma once

#include "common/json.h"

#include <QIcon>
#include <QPushButton>
#include <QString>

#include <functional>
#include <map>
#include <string>
#include <tuple>

namespace hopwatch
{

// What one indicator button shows: kind, state, count and the "more" flag.
struct IndicatorSignature
{
    std::string kind;
    std::string state;
    int count = 0;
    bool more = false;
    auto operator<=>(const IndicatorSignature&) const = default;
};

// The two footer buttons' glyphs and tooltips: the cloud connection and the capture driver. A button is
// reconfigured only when what it shows changes, and every glyph is drawn once per process and ratio.
class FooterIndicators
{
public:
    static constexpr int GLYPH = 28; // logical pixels on the button

    // `cloud_host` is named in the cloud tooltip; `capture_hint` gives the capture tooltip's text.
    FooterIndicators(QPushButton* remote, QPushButton* capture, std::string cloud_host,
                     std::function<QString()> capture_hint);

    // The glyph for a signature at the device pixel ratio, from the cache or drawn now.
    QIcon indicator_image(const IndicatorSignature& signature, double ratio);
    // Gives the button a new glyph unless the key already shows this signature; true when it changed.
    bool set_indicator(QPushButton* button, const std::string& key, const IndicatorSignature& signature);

    // The cloud button from the connection's status summary.
    void show_remote(const Json& info);
    // The capture button: busy, installed or missing; clickable only when missing and not busy.
    void show_capture(bool busy, bool present);

    QString remote_hint() const;
    const Json& remote_info() const { return info_; }
    std::size_t cached_images() const { return cache_.size(); }
    // How many times a button was given a new glyph.
    int repaints() const { return repaints_; }

private:
    QPushButton* remote_;
    QPushButton* capture_;
    std::string cloud_host_;
    Json info_ = Json::object();
    std::map<std::pair<IndicatorSignature, double>, QIcon> cache_;
    std::map<std::string, IndicatorSignature> states_;
    int repaints_ = 0;
};

} // namespace hopwatch
