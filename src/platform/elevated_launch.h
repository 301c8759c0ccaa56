#pragma once

#include "common/event.h"

#include <filesystem>
#include <string>

namespace hopwatch::platform
{

// How an elevated installer run ended.
struct ElevatedRun
{
    enum class Result
    {
        exited,      // `code` is the process's exit code
        failed,      // the launch or the exit-code read failed: `code` and `text` are the system's
        no_process,  // the launch returned no process handle
        wait_failed, // the wait returned something unexpected
        cancelled,   // the cancel flag was set while waiting; the installer keeps running
    };
    Result result = Result::failed;
    unsigned long code = 0;
    std::string text;
};

// Windows: starts the installer through ShellExecuteExW with the "runas" verb (the system asks for
// administrator approval), then waits in 250 ms steps until it exits or `cancel` is set. Elsewhere the
// launch fails with a text that says why.
ElevatedRun run_elevated(const std::filesystem::path& installer, const std::string& parameters, const Event& cancel);

} // namespace hopwatch::platform
