#pragma once

// The chart unit's pixels over Qt images, which hold premultiplied ARGB in the same layout.

#include "chart/pixels.h"

#include <QImage>
#include <QSize>

namespace hopwatch
{

// The pixels of an image in Format_ARGB32_Premultiplied (a null view for any other format).
Pixels pixels_of(QImage& image);
ConstPixels pixels_of(const QImage& image);

// A transparent premultiplied image whose rows leave room to be read in whole vector blocks, so
// that the Lanczos scaler reads it in place instead of copying it first.
QImage lanczos_source_image(QSize size);

// One-off Lanczos-3 resize with a fresh scaler, of an image in any format; premultiplied ARGB comes out.
QImage lanczos_scaled(const QImage& source, QSize size);

} // namespace hopwatch
