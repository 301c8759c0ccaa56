#include "npcap/npcap.h"

#include "common/user_error.h"
#include "platform/capture_driver.h"
#include "platform/elevated_launch.h"

#include <cstdio>
#include <thread>

namespace fs = std::filesystem;

namespace hopwatch::npcap
{

namespace
{

const std::string CANCELLED = "Npcap download cancelled.";
const std::string REDIRECTED = "Npcap download redirected outside its official HTTPS installer URL.";

// The redirect rule: exactly the pinned URL, no port, user, query or fragment.
bool official_redirect(const std::string& target)
{
    UrlParts parts;
    return split_url(target, parts) && parts.scheme == "https" && parts.authority == HOST &&
           parts.path == "/dist/npcap-1.90.exe" && !parts.has_query && !parts.has_fragment;
}

std::string megabytes(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return text;
}

} // namespace

bool capture_available()
{
    return platform::tcp_traceroute_ready();
}

void verify(const fs::path& path, const Source& source)
{
    verify_file(path, MAX_BYTES, FileStart::windows_executable, source.sha256, "Invalid Npcap installer.",
                "Npcap installer is not a Windows executable.", "Npcap checksum verification failed. Nothing was run.");
}

fs::path download(const fs::path& folder, const Event& cancel, const std::function<void(const std::string&)>& progress,
                  const Source& source)
{
    fs::create_directories(folder);
    const fs::path stored = folder / FILE_NAME;
    try
    {
        verify(stored, source);
        return stored;
    }
    catch (const std::exception&)
    {
        // Anything wrong with the stored copy just means a fresh download.
    }
    DownloadRequest request;
    request.url = std::string(URL);
    request.redirect_allowed = official_redirect;
    request.headers = {"User-Agent: Hopwatch-Npcap/1.90"};
    request.timeout = std::chrono::seconds(30);
    request.max_bytes = MAX_BYTES;
    request.block_bytes = 65536;
    request.route = source.route;
    if (progress)
        request.progress = [&progress](std::uint64_t received, std::uint64_t) {
            progress("Downloading Npcap: " + megabytes(received) + " MB");
        };
    request.messages = {REDIRECTED,
                        REDIRECTED,
                        "Npcap download is too large.",
                        "Npcap download is incomplete.",
                        CANCELLED,
                        "Npcap installer is not a Windows executable.",
                        "Npcap checksum verification failed. Nothing was run."};
    return download_verified(request, cancel, folder, "npcap-", std::string(FILE_NAME), FileStart::windows_executable,
                             source.sha256);
}

unsigned long run_installer(const fs::path& path, const Event& cancel, const Source& source)
{
    verify(path, source);
    const fs::path installer = fs::weakly_canonical(fs::absolute(path));
    if (cancel.is_set())
        throw UserError("Npcap installation cancelled.");
    const platform::ElevatedRun run = platform::run_elevated(installer, "/winpcap_mode=yes", cancel);
    switch (run.result)
    {
    case platform::ElevatedRun::Result::exited:
        return run.code;
    case platform::ElevatedRun::Result::failed:
        throw UserError(run.text);
    case platform::ElevatedRun::Result::no_process:
        throw UserError("Npcap setup did not return a process handle. Check its installation window.");
    case platform::ElevatedRun::Result::wait_failed:
        throw UserError("Could not monitor Npcap setup.");
    case platform::ElevatedRun::Result::cancelled:
        break;
    }
    throw UserError("Hopwatch closed; the independent Npcap installer may still be running.");
}

NpcapManager::NpcapManager(fs::path folder, Source source,
                           std::function<unsigned long(const fs::path&, const Event&)> run)
    : folder_(std::move(folder)), source_(std::move(source)), run_(std::move(run)), shared_(std::make_shared<Shared>())
{
    if (!run_)
        run_ = [source = source_](const fs::path& path, const Event& cancel) {
            return run_installer(path, cancel, source);
        };
    shared_->idle.set();
}

NpcapManager::~NpcapManager()
{
    cancel();
    // Lets a cancelled download remove its part file; the worker owns everything it touches.
    shared_->idle.wait_for(std::chrono::seconds(1));
}

void NpcapManager::start()
{
    if (shared_->busy || shared_->cancel.is_set())
        return;
    shared_->busy = true;
    set_message("Downloading Npcap…");
    shared_->idle.clear();
    std::thread([shared = shared_, folder = folder_, source = source_, run = run_] {
        try
        {
            const fs::path installer = download(
                folder, shared->cancel, [&shared](const std::string& text) { shared->events.push(Progress{text}); },
                source);
            shared->events.push(Progress{std::string(SETUP_HINT)});
            shared->events.push(Done{run(installer, shared->cancel)});
        }
        catch (const std::exception& failure)
        {
            shared->events.push(Failed{failure.what()});
        }
        shared->idle.set();
    }).detach();
}

std::vector<NpcapEvent> NpcapManager::take_events(std::size_t limit)
{
    return shared_->events.drain(limit);
}

std::string NpcapManager::message() const
{
    const std::scoped_lock guard(shared_->lock);
    return shared_->message;
}

void NpcapManager::set_message(std::string text)
{
    const std::scoped_lock guard(shared_->lock);
    shared_->message = std::move(text);
}

} // namespace hopwatch::npcap
