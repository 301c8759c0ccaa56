#pragma once

#include <QImage>
#include <QSize>

namespace hopwatch
{

// Resizes with a separable Lanczos-3 filter. Works on premultiplied ARGB, so transparent parts stay clean.
QImage lanczos_scaled(const QImage& source, QSize size);

} // namespace hopwatch
