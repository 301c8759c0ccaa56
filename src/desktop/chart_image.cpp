/*
 * Gives the chart code raw pixel views of Qt images and resizes through them: lanczos_scaled
 * converts its source to premultiplied ARGB first, because pixels_of returns an empty view for any
 * other format.
 */
#include "desktop/chart_image.h"

#include "chart/lanczos.h"

#include <cstdlib>

namespace hopwatch
{

Pixels pixels_of(QImage& image)
{
    if (image.isNull() || image.format() != QImage::Format_ARGB32_Premultiplied)
        return {};
    // bits() detaches an image that shares its data, so writes through the view reach this image
    // alone. The view owns nothing and must not outlive the image.
    return {image.bits(), image.width(), image.height(), static_cast<std::size_t>(image.bytesPerLine())};
}

ConstPixels pixels_of(const QImage& image)
{
    if (image.isNull() || image.format() != QImage::Format_ARGB32_Premultiplied)
        return {};
    return {image.constBits(), image.width(), image.height(), static_cast<std::size_t>(image.bytesPerLine())};
}

QImage lanczos_source_image(QSize size)
{
    if (size.isEmpty())
        return {};
    const std::size_t stride = LanczosScaler::source_stride(size.width());
    void* bits = std::calloc(stride * static_cast<std::size_t>(size.height()), 1);
    if (bits == nullptr)
        return {};
    // The image takes over the zeroed, hence transparent, buffer and frees it with its last copy.
    return QImage(
        static_cast<uchar*>(bits), size.width(), size.height(), static_cast<qsizetype>(stride),
        QImage::Format_ARGB32_Premultiplied, [](void* data) { std::free(data); }, bits);
}

QImage lanczos_scaled(const QImage& source, QSize size)
{
    if (source.isNull() || size.isEmpty())
        return {};
    const QImage image = source.format() == QImage::Format_ARGB32_Premultiplied
                             ? source
                             : source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage result(size, QImage::Format_ARGB32_Premultiplied);
    LanczosScaler().scale(pixels_of(image), pixels_of(result));
    return result;
}

} // namespace hopwatch
