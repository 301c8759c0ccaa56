#pragma once

#include "common/event.h"
#include "common/queue.h"
#include "updates/updates.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace hopwatch
{

// A build without the self-updater (HOPWATCH_UPDATER=OFF) never asks the update site; a check only
// says where updates come from instead.
#ifdef HOPWATCH_NO_UPDATER
inline constexpr bool UPDATER_BUILT = false;
#else
inline constexpr bool UPDATER_BUILT = true;
#endif
inline constexpr const char* NO_UPDATER =
    "This build has no self-updater: updates come from the system's package manager.";

// The dialogs the update manager shows; the window implements them, a program without one answers no.
// None of them may wait for the user: they are shown from the desktop tick, which must go on serving the
// bridge while they are open.
class UpdatePrompts
{
public:
    virtual ~UpdatePrompts() = default;
    // A yes/no question; `answer` runs on the window thread once the user has answered, true for yes.
    virtual void ask(const std::string& title, const std::string& text, std::function<void(bool)> answer) = 0;
    virtual void inform(const std::string& title, const std::string& text) = 0;
    virtual void error(const std::string& title, const std::string& text) = 0;
    // Ends the program and starts it again (after a package update on Linux).
    virtual void restart() = 0;
};

struct UpdateOptions
{
    InstallerKind kind = platform::native_installer_kind();
    // Tests only: where the official host name is answered and which CA is trusted.
    DownloadRoute route;
    // Hands a downloaded installer to the system; launch_installer when empty.
    std::function<void(const std::filesystem::path&, const Release&)> launch;
};

// Checks for new releases in the background, asks the user, downloads, verifies and starts installers.
// Every method runs on the window thread; the workers talk back only through the event queue.
class UpdateManager
{
public:
    static constexpr std::size_t EVENTS_PER_POLL = 32;

    UpdateManager(UpdatePrompts& prompts, std::filesystem::path folder, UpdateOptions options = {});
    // Waits briefly for a cancelled worker, so its partial download is gone with the program.
    ~UpdateManager();
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // The update status line; empty before the first check.
    const std::string& status() const { return status_; }
    bool busy() const { return busy_; }
    // Starts a check unless one runs, a question is open or the manager is shut down; `manual` shows the
    // outcome in dialogs.
    void check(bool manual = false);
    // Handles up to EVENTS_PER_POLL events of the workers.
    void poll();
    // Cancels the background work; later calls do nothing.
    void shutdown();

    struct Progress
    {
        std::string text;
    };
    struct Checked
    {
        Release release;
        bool manual = false;
    };
    struct Downloaded
    {
        std::filesystem::path path;
        Release release;
    };
    struct Failed
    {
        std::string text;
        bool manual = false;
    };
    // A package install that ran on a worker ended; `text` is empty on success.
    struct Installed
    {
        Release release;
        std::string text;
    };
    using UpdateEvent = std::variant<Progress, Checked, Downloaded, Failed, Installed>;

private:
    struct Shared
    {
        Queue<UpdateEvent> events;
        Event cancel;
        std::atomic<int> workers{0};
        Event idle;
    };

    void start_worker(std::function<void(Shared&)> work);
    void handle(const UpdateEvent& event);
    void offer(const Release& release);
    void launch(const std::filesystem::path& path, const Release& release);
    void download(const Release& release);

    UpdatePrompts& prompts_;
    std::filesystem::path folder_;
    UpdateOptions options_;
    std::shared_ptr<Shared> shared_;
    bool busy_ = false;
    // A question is open; its answer comes later. No second one is asked meanwhile.
    bool asking_ = false;
    // Cleared when the manager goes, so that a late answer does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::string status_;
    std::string last_progress_;
};

} // namespace hopwatch
