#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace hopwatch::platform
{

struct FileCloser
{
    void operator()(std::FILE* file) const;
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Creates `path` for binary writing only when no file of that name exists. Null with errno EEXIST
// when the name is taken, or null with errno set for any other failure.
File create_exclusive(const std::filesystem::path& path);

// Writes a new file `filename` (UTF-8, no folder part) in `folder`, made with its parents, or
// "stem (2).ext", "stem (3).ext" ... when the name is taken; never overwrites. `write` fills the
// open file (its path given for messages) and throws on failure; a file that could not be written completely is removed again,
// so a half-written file never looks like a saved one. Returns the path written.
std::filesystem::path write_new_file(const std::filesystem::path& folder, const std::string& filename,
                                     const std::function<void(std::FILE*, const std::filesystem::path&)>& write);

// Creates the folder with its missing parents and proves it writable by creating and removing
// a temporary file in it. Throws std::filesystem::filesystem_error with the system's text.
void check_writable_folder(const std::filesystem::path& folder);

} // namespace hopwatch::platform
