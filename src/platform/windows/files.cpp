#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>

namespace hopwatch::platform
{

File create_exclusive(const std::filesystem::path& path)
{
    // _O_EXCL, not fopen's "x": the older C runtime (msvcrt.dll, which mingw-w64 links) ignores "x"
    // and would overwrite. The wide name keeps any character.
    const int fd =
        _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr)
        _close(fd);
    return File(file);
}

} // namespace hopwatch::platform
