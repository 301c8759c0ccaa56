#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace hopwatch::platform
{

// What a program that runs as root for another user needs: folders and copies that only it can reach.
// Each returns an empty text on success, else why not.

// Makes `parent` when it is missing; it must then be a real folder (no link) of this user, and is
// closed to everyone else.
std::string claim_private_folder(const std::filesystem::path& parent);

// A new folder with a unique name inside `folder`, which only this user can open; empty on failure.
std::filesystem::path make_unique_folder(const std::filesystem::path& folder);

// Copies the regular file `from`, never through a link at its end, to the new file `to` (mode 0600),
// flushed to the disk; larger than `max_bytes` is refused with `too_large`.
std::string copy_private_file(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::uint64_t max_bytes, const std::string& too_large);

// True when this process runs as root (Linux) or elevated (Windows). On Linux it also drops the
// caller's environment, so that nothing of it steers what runs next.
bool take_root_environment();

} // namespace hopwatch::platform
