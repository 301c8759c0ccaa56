#pragma once

#include <filesystem>
#include <string>

namespace hopwatch
{

// Checks for new releases in the background and talks to the user about them. Until the release
// check lands it never checks, so it never reports: its status stays empty.
class UpdateManager
{
public:
    // `folder` holds the downloaded installers.
    explicit UpdateManager(std::filesystem::path folder);

    // The update status line; empty before the first check.
    const std::string& status() const { return status_; }
    bool busy() const { return false; }
    // Starts a check; `manual` shows its outcome in dialogs.
    void check(bool manual);
    // Handles what the background work reported. Window thread only.
    void poll();
    // Cancels the background work; later calls do nothing.
    void shutdown();

private:
    std::filesystem::path folder_;
    std::string status_;
};

} // namespace hopwatch
