#pragma once

#include <cstdint>

namespace hopwatch::platform
{

// Asks for a dark title bar on the top-level window whose native handle is `window`. Windows draws the
// frame itself and needs asking; elsewhere the desktop's decoration is kept, so this does nothing.
void use_dark_title_bar(std::uintptr_t window);

} // namespace hopwatch::platform
