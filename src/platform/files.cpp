#include "platform/files.h"

#include "common/path_text.h"

#include <cerrno>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace hopwatch::platform
{

namespace fs = std::filesystem;

namespace
{

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int error)
{
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

} // namespace

void FileCloser::operator()(std::FILE* file) const
{
    // Reached only when the file is abandoned; a checked close goes through release().
    [[maybe_unused]] const int ignored = std::fclose(file);
}

namespace
{

// A fresh hidden name in `folder` for a file being written, and the open file.
std::pair<fs::path, File> create_temporary(const fs::path& folder, const std::string& filename)
{
    std::random_device random;
    for (int attempt = 0;; ++attempt)
    {
        const fs::path path = folder / path_from_utf8("." + filename + "." + std::to_string(random()) + ".tmp");
        errno = 0;
        File file = create_exclusive(path);
        if (file)
            return {path, std::move(file)};
        if (errno != EEXIST || attempt == 100)
            throw_file_error("Cannot create the file", path, errno);
    }
}

// Flushes and closes the file; throws with `path` for the message.
void close_on_disk(File& file, const fs::path& path)
{
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
        throw_file_error("Cannot write the file", path, errno ? errno : EIO);
    if (!flush_to_disk(file.get()))
        throw_file_error("Cannot write the file", path, errno ? errno : EIO);
    if (std::fclose(file.release()) != 0)
        throw_file_error("Cannot write the file", path, errno ? errno : EIO);
}

// Names of the hidden files that create_temporary and check_writable_folder make.
bool temporary_name(const std::string& name)
{
    constexpr std::string_view SUFFIX = ".tmp";
    if (name.size() < 2 + SUFFIX.size() || name.front() != '.' || !name.ends_with(SUFFIX))
        return false;
    const std::string stem = name.substr(0, name.size() - SUFFIX.size());
    const std::size_t mark = stem.find_last_of(".-");
    if (mark == 0 || mark == std::string::npos || mark + 1 == stem.size())
        return false;
    return stem.find_first_not_of("0123456789", mark + 1) == std::string::npos;
}

// Removes what killed writers left behind; the file `keep` is this writer's own.
void remove_abandoned_temporaries(const fs::path& folder, const fs::path& keep)
{
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        if (entry->path() != keep && temporary_name(path_to_utf8(entry->path().filename())))
            remove_abandoned_file(entry->path());
}

} // namespace

void replace_file(const fs::path& path, std::string_view bytes, const fs::path& temporary)
{
    // A temporary file left by a crash is stale, and a link there is removed, not followed; anything
    // else in its place fails the create below.
    std::error_code ignored;
    const fs::file_status stale = fs::symlink_status(temporary, ignored);
    if (fs::is_regular_file(stale) || fs::is_symlink(stale))
        fs::remove(temporary);
    errno = 0;
    File file = create_private_exclusive(temporary);
    if (!file)
        throw_file_error("Cannot create the file", temporary, errno ? errno : EIO);
    try
    {
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
            throw_file_error("Cannot write the file", temporary, errno ? errno : EIO);
        close_on_disk(file, temporary);
        move_replacing(temporary, path);
    }
    catch (...)
    {
        file.reset();
        fs::remove(temporary, ignored);
        throw;
    }
    flush_folder(path.parent_path());
}

fs::path write_new_file(const fs::path& folder, const std::string& filename,
                        const std::function<void(std::FILE*, const fs::path&)>& write)
{
    const fs::path name = path_from_utf8(filename);
    if (name.empty() || name.has_parent_path() || name.filename() != name || name == "." || name == "..")
        throw std::invalid_argument("A file name must not hold a folder: " + filename);
    fs::create_directories(folder);
    const std::string stem = path_to_utf8(name.stem());
    const std::string extension = path_to_utf8(name.extension());
    auto [temporary, file] = create_temporary(folder, filename);
    remove_abandoned_temporaries(folder, temporary);
    try
    {
        write(file.get(), folder / name);
        close_on_disk(file, folder / name);
        for (unsigned number = 1;; ++number)
        {
            const fs::path path =
                folder / (number == 1 ? name : path_from_utf8(stem + " (" + std::to_string(number) + ")" + extension));
            if (move_if_absent(temporary, path))
            {
                flush_folder(folder);
                return path;
            }
        }
    }
    catch (...)
    {
        file.reset();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

void check_writable_folder(const fs::path& folder)
{
    fs::create_directories(folder);
    std::random_device random;
    const fs::path probe = folder / (".hopwatch-" + std::to_string(random()) + ".tmp");
    errno = 0;
    File file = create_exclusive(probe);
    if (!file)
        throw_file_error("Cannot write in the folder", folder, errno);
    const bool closed = std::fclose(file.release()) == 0;
    const int error = errno;
    fs::remove(probe);
    if (!closed)
        throw_file_error("Cannot write in the folder", folder, error);
}

} // namespace hopwatch::platform
