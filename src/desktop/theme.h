#pragma once

#include <QColor>

class QApplication;

namespace hopwatch::theme
{

inline const QColor WINDOW_BACKGROUND{0x1e, 0x1e, 0x1e};
inline const QColor TEXT{0xe6, 0xe6, 0xe6};

// The dark appearance every window of the app shares.
void apply(QApplication& app);

} // namespace hopwatch::theme
