#pragma once

#include "common/json.h"

#include <QImage>
#include <QString>

#include <string>
#include <string_view>

namespace hopwatch
{

// The cloud indicator's state ("offline", "unlinked", "linked") and its hover text.
struct RemoteSummary
{
    std::string state;
    std::string hover;
};

// Reads the cloud connection's status summary; `cloud_host` is named in the hover text.
RemoteSummary remote_summary(const Json& info, std::string_view cloud_host);

// The count badge's text and its font size in canvas pixels: "12" at 32, "99+" at 25.
std::pair<QString, int> badge_text(int count, bool more);

// A footer glyph drawn on a 128 px canvas and reduced with a Lanczos filter to `size` square pixels
// (32 by default). Kind "remote" is the cloud, any other kind the network adapter. Throws
// std::invalid_argument for a state without a colour.
QImage status_icon(std::string_view kind, std::string_view state, int count = 0, bool more = false, int size = 32);

} // namespace hopwatch
