#include "platform/files.h"

namespace hopwatch::platform
{

File create_exclusive(const std::filesystem::path& path)
{
    return File(std::fopen(path.c_str(), "wbx"));
}

} // namespace hopwatch::platform
