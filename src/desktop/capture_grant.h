#pragma once

#include "common/event.h"
#include "platform/capture_driver.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace hopwatch
{

// Gives traceroute its raw-socket capability on a worker thread, since pkexec waits for the user's
// password; the window takes the result on its refresh. One grant at a time.
class CaptureGrant
{
public:
    using Runner = std::function<platform::GrantResult(const std::filesystem::path&, const Event&)>;

    explicit CaptureGrant(Runner run = platform::grant_raw_sockets);
    // Ends a running grant (its pkexec is stopped) before returning.
    ~CaptureGrant();
    CaptureGrant(const CaptureGrant&) = delete;
    CaptureGrant& operator=(const CaptureGrant&) = delete;

    // False when a grant is still running or its result has not been taken.
    bool start(const std::filesystem::path& traceroute);
    // From start until the window has taken the result.
    bool busy() const { return busy_; }
    const std::filesystem::path& traceroute() const { return traceroute_; }
    // The result once the grant has ended; it clears busy.
    std::optional<platform::GrantResult> take_result();

private:
    Runner run_;
    std::filesystem::path traceroute_;
    std::atomic<bool> busy_{false};
    Event cancel_;
    std::mutex lock_;
    std::optional<platform::GrantResult> result_;
    std::thread worker_;
};

} // namespace hopwatch
