#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// As create_exclusive, for a file that only the current user may read and write (0600 on Linux).
// Neither form follows a symbolic link in the file's place.
File create_private_exclusive(const std::filesystem::path& path);

// Lets only the current user into `folder` (0700 on Linux); on Windows the per-user folder keeps its
// own access rules. Throws std::filesystem::filesystem_error.
void restrict_folder_to_owner(const std::filesystem::path& folder);

// Removes the file `path` when it is abandoned: unchanged for a minute and no longer held by the
// program that made it through create_exclusive (killed before it finished). True when removed; a
// file still being written, a folder or a link stays. Never throws.
bool remove_abandoned_file(const std::filesystem::path& path);

// Flushes what was written to an open file down to the disk. False with errno set on failure.
bool flush_to_disk(std::FILE* file);

// Moves the file `from` to the name `to` in one step unless that name is taken (false then, and
// nothing moved). Both are in one folder. Throws std::filesystem::filesystem_error.
bool move_if_absent(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the file `from` over `to` in one step, replacing it. Throws std::filesystem::filesystem_error.
void move_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's names (new, moved) down to the disk; Windows does so with each move.
// Throws std::filesystem::filesystem_error.
void flush_folder(const std::filesystem::path& folder);

// Replaces the file `path` with `bytes` through the temporary file `temporary` in the same folder:
// written, flushed to the disk, moved over `path`, then the folder flushed, so that neither a crash
// nor a power loss can leave a half-written or empty file. The new file is private to the user
// (create_private_exclusive); a link named `path` is replaced, never followed. Throws
// std::filesystem::filesystem_error; the old file stays as it was then.
void replace_file(const std::filesystem::path& path, std::string_view bytes, const std::filesystem::path& temporary);

// Writes a new file `filename` (UTF-8, no folder part) in `folder`, made with its parents, or
// "stem (2).ext", "stem (3).ext" ... when the name is taken; never overwrites. `write` fills a hidden
// temporary file in the folder (the final path given for messages) and throws on failure; only a
// complete file, flushed to the disk, takes the name, so that a failure, a crash or a power loss
// never leaves a half-written file that looks like a saved one. Hidden temporary files that a killed
// program left in the folder go (remove_abandoned_file). Returns the path written.
std::filesystem::path write_new_file(const std::filesystem::path& folder, const std::string& filename,
                                     const std::function<void(std::FILE*, const std::filesystem::path&)>& write);

// Creates the folder with its missing parents and proves it writable by creating and removing
// a temporary file in it. Throws std::filesystem::filesystem_error with the system's text.
void check_writable_folder(const std::filesystem::path& folder);

} // namespace hopwatch::platform
