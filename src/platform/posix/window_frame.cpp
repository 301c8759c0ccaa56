#include "platform/window_frame.h"

namespace hopwatch::platform
{

void use_dark_title_bar(std::uintptr_t)
{}

} // namespace hopwatch::platform
