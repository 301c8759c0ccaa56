#pragma once

#include "common/event.h"
#include "common/queue.h"
#include "download/verified_download.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace hopwatch::npcap
{

inline constexpr std::string_view VERSION = "1.90";
inline constexpr std::string_view HOST = "npcap.com";
inline constexpr std::string_view URL = "https://npcap.com/dist/npcap-1.90.exe";
// The published digest of the official npcap-1.90.exe (1,325,256 bytes).
inline constexpr std::string_view SHA256 = "682b57e1c05ef375931975c9d6ded40888f4bfdf9f4b11571e654f962f1199b6";
inline constexpr std::uint64_t MAX_BYTES = 16777216;
inline constexpr std::string_view FILE_NAME = "npcap-1.90.exe";
inline constexpr std::string_view SETUP_HINT = "Complete Npcap setup with WinPcap API-compatible Mode enabled.";

// What is downloaded and trusted; the product uses the defaults, tests their own file and site.
struct Source
{
    std::string sha256{SHA256};
    DownloadRoute route;
};

// True when the capture components TCP traceroutes need are present.
bool capture_available();

// Throws UserError unless `path` is the pinned installer.
void verify(const std::filesystem::path& path, const Source& source = {});

// The verified installer in `folder`: the stored one when it still verifies, else a fresh download.
std::filesystem::path download(const std::filesystem::path& folder, const Event& cancel,
                               const std::function<void(const std::string&)>& progress, const Source& source = {});

// Verifies the installer again, then runs it elevated with "/winpcap_mode=yes" and returns its exit
// code. Throws UserError with the failure's message.
unsigned long run_installer(const std::filesystem::path& path, const Event& cancel, const Source& source = {});

struct Progress
{
    std::string text;
};
struct Done
{
    unsigned long code = 0;
};
struct Failed
{
    std::string text;
};
using NpcapEvent = std::variant<Progress, Done, Failed>;

// Runs one download and installer attempt at a time in the background and reports through its queue.
class NpcapManager
{
public:
    explicit NpcapManager(std::filesystem::path folder, Source source = {},
                          std::function<unsigned long(const std::filesystem::path&, const Event&)> run = {});
    ~NpcapManager();
    NpcapManager(const NpcapManager&) = delete;
    NpcapManager& operator=(const NpcapManager&) = delete;

    // Starts an attempt unless one runs or the cancel flag is set.
    void start();
    // Up to `limit` events, oldest first.
    std::vector<NpcapEvent> take_events(std::size_t limit);
    bool busy() const { return shared_->busy; }
    // The window clears it when it takes a `Done` or `Failed` event.
    void set_idle() { shared_->busy = false; }
    std::string message() const;
    void set_message(std::string text);
    // Set when the application quits; never cleared.
    void cancel() { shared_->cancel.set(); }

private:
    struct Shared
    {
        Queue<NpcapEvent> events;
        Event cancel;
        std::atomic<bool> busy{false};
        Event idle;
        mutable std::mutex lock;
        std::string message;
    };

    std::filesystem::path folder_;
    Source source_;
    std::function<unsigned long(const std::filesystem::path&, const Event&)> run_;
    std::shared_ptr<Shared> shared_;
};

} // namespace hopwatch::npcap
