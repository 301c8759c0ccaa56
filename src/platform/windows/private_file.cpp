/*
 * Writes a file by way of a temporary sibling, so that the target keeps its old content until the
 * new bytes are complete. write_private_file fills and flushes the sibling, closes it and then
 * renames it over the target; failures come out as std::system_error with the Win32 code.
 */
#include "platform/private_file.h"

#include "platform/windows/system_error.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

namespace hopwatch::platform
{

namespace
{

class Handle
{
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    // Gives up the handle before closing it, so that the destructor does not close it again, and
    // reports whether the close worked.
    bool close()
    {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return CloseHandle(handle) != 0;
    }

private:
    HANDLE handle_;
};

[[noreturn]] void fail(DWORD error, const std::filesystem::path& path)
{
    throw std::system_error(static_cast<int>(error), win32_category(), path.string());
}

} // namespace

// The per-user local application-data folder already carries an ACL for the user alone,
// and a new file inherits it.
void write_private_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        Handle file(
            CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.get() == INVALID_HANDLE_VALUE)
            fail(GetLastError(), temporary);
        std::size_t written = 0;
        while (written < bytes.size())
        {
            DWORD count = 0;
            // WriteFile takes a 32-bit count, so the data goes out in pieces of at most 1 MiB: 2.5
            // MiB takes writes of 1, 1 and 0.5 MiB.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1U << 20));
            if (!WriteFile(file.get(), bytes.data() + written, chunk, &count, nullptr))
            {
                // The error is read first because the calls after it can replace it. The file was
                // opened without sharing, so it has to be closed before it can be deleted.
                const DWORD error = GetLastError();
                file.close();
                DeleteFileW(temporary.c_str());
                fail(error, temporary);
            }
            written += count;
        }
        if (!FlushFileBuffers(file.get()) || !file.close())
        {
            const DWORD error = GetLastError();
            DeleteFileW(temporary.c_str());
            fail(error, temporary);
        }
    }
    if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    {
        const DWORD error = GetLastError();
        DeleteFileW(temporary.c_str());
        fail(error, path);
    }
}

} // namespace hopwatch::platform
