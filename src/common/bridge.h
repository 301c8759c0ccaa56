#pragma once

#include "common/json.h"

#include <functional>
#include <string>

namespace hopwatch
{

// The way the web server's request threads and the cloud job loop reach the program: a request by its
// name and JSON data, answered with JSON or thrown as UserError whose message goes back to the asker.
using Bridge = std::function<Json(const std::string& action, const Json& data)>;

} // namespace hopwatch
