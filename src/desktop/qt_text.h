#pragma once

// Text and paths between the core (UTF-8 std::string, std::filesystem::path) and Qt (QString).

#include "common/path_text.h"

#include <QString>

#include <filesystem>
#include <string>
#include <string_view>

namespace hopwatch
{

inline QString qt(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string utf8(const QString& text)
{
    return text.toStdString();
}

inline QString qt_path(const std::filesystem::path& path)
{
    return qt(path_to_utf8(path));
}

inline std::filesystem::path path_of(const QString& text)
{
    return path_from_utf8(text.toStdString());
}

} // namespace hopwatch
