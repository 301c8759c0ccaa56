/*
 * Works out from folder names which sibling program belongs to a given executable, and asks the
 * disk only whether the candidate is there.
 */
#include "settings/program_layout.h"

#include <string>
#include <system_error>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

bool present(const fs::path& path)
{
    // With an error_code a failed lookup, such as one in a denied folder, reads as absent instead
    // of throwing.
    std::error_code error;
    return fs::exists(path, error);
}

} // namespace

fs::path private_program_for(const fs::path& executable, std::string_view name)
{
    const fs::path folder = executable.parent_path();
    if (folder.filename() == "bin")
    {
        const fs::path installed = folder.parent_path() / "lib" / "hopwatch" / std::string(name);
        if (present(installed))
            return installed;
    }
    // Returned without a check, so the file may not exist.
    return folder / std::string(name);
}

fs::path command_program_for(const fs::path& executable)
{
    if (executable.filename() != WINDOW_PROGRAM)
        return executable;
    const fs::path folder = executable.parent_path();
    if (folder.filename() == "hopwatch" && folder.parent_path().filename() == "lib")
    {
        const fs::path installed = folder.parent_path().parent_path() / "bin" / "hopwatch";
        if (present(installed))
            return installed;
    }
    if (present(folder / "hopwatch"))
        return folder / "hopwatch";
    return executable;
}

} // namespace hopwatch
