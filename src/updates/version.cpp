#include "updates/version.h"

#include <string>

namespace hopwatch
{

std::string_view version_line()
{
    static const std::string line = "Hopwatch " + std::string(APP_VERSION);
    return line;
}

} // namespace hopwatch
