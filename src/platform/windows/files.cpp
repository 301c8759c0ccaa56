#include "platform/files.h"

#include "platform/windows/system_error.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>
#include <windows.h>

#include <chrono>
#include <system_error>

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

File create_private_exclusive(const std::filesystem::path& path)
{
    // The per-user data folder's own access rules keep other users out.
    return create_exclusive(path);
}

void restrict_folder_to_owner(const std::filesystem::path&)
{
    // LOCALAPPDATA is readable by its user alone already.
}

bool remove_abandoned_file(const std::filesystem::path& path)
{
    // A file that its writer still holds open cannot be deleted: the C runtime opens without
    // FILE_SHARE_DELETE.
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::regular)
        return false;
    const auto changed = std::filesystem::last_write_time(path, error);
    if (error || changed + std::chrono::minutes(1) > std::filesystem::file_time_type::clock::now())
        return false;
    return DeleteFileW(path.c_str()) != 0;
}

bool flush_to_disk(std::FILE* file)
{
    return _commit(_fileno(file)) == 0;
}

namespace
{

[[noreturn]] void throw_move_error(const std::filesystem::path& path, DWORD error)
{
    throw std::filesystem::filesystem_error("Cannot name the file", path,
                                            std::error_code(static_cast<int>(error), win32_category()));
}

} // namespace

bool move_if_absent(const std::filesystem::path& from, const std::filesystem::path& to)
{
    // Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return false;
    throw_move_error(to, error);
}

void move_replacing(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw_move_error(to, GetLastError());
}

void flush_folder(const std::filesystem::path&)
{
    // MOVEFILE_WRITE_THROUGH has already put the move on the disk.
}

} // namespace hopwatch::platform
