/*
 * Runs one grant at a time on a worker thread, which leaves its result under lock_ until
 * take_result collects it and lets start accept the next one.
 */
#include "desktop/capture_grant.h"

namespace hopwatch
{

CaptureGrant::CaptureGrant(Runner run) : run_(std::move(run))
{}

CaptureGrant::~CaptureGrant()
{
    cancel_.set();
    if (worker_.joinable())
        worker_.join();
}

bool CaptureGrant::start(const std::filesystem::path& traceroute)
{
    if (busy_)
        return false;
    // The last worker may have finished without being joined, and assigning to a joinable
    // std::thread would terminate the program.
    if (worker_.joinable())
        worker_.join();
    busy_ = true;
    traceroute_ = traceroute;
    worker_ = std::thread([this, traceroute] {
        platform::GrantResult result = run_(traceroute, cancel_);
        const std::scoped_lock guard(lock_);
        result_ = std::move(result);
    });
    return true;
}

std::optional<platform::GrantResult> CaptureGrant::take_result()
{
    std::optional<platform::GrantResult> taken;
    {
        const std::scoped_lock guard(lock_);
        taken.swap(result_);
    }
    if (taken)
        busy_ = false;
    return taken;
}

} // namespace hopwatch
