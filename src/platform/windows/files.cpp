#include "platform/files.h"

#include <stdio.h>

namespace hopwatch::platform
{

File create_exclusive(const std::filesystem::path& path)
{
    // "x" (C11) fails with EEXIST when the name is taken; the wide name keeps any character.
    return File(_wfopen(path.c_str(), L"wbx"));
}

} // namespace hopwatch::platform
