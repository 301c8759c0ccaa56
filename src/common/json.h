#pragma once

#include <nlohmann/json.hpp>

namespace hopwatch
{

// Ordered, because several texts and files list their keys in a fixed order.
using Json = nlohmann::ordered_json;

} // namespace hopwatch
