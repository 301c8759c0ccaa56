#pragma once

#include <cstddef>
#include <string>

namespace hopwatch
{

// Colour ("#rrggbb") of the host at a position of a ping pane's host list: eight fixed ones, then
// hues a golden ratio apart.
std::string series_color(std::size_t index);

} // namespace hopwatch
