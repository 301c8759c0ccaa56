#include "updates/update_manager.h"

#include "updates/version.h"

#include <chrono>
#include <thread>
#include <utility>

namespace hopwatch
{

namespace
{

template <class... Ts> struct Overloaded : Ts...
{
    using Ts::operator()...;
};
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

constexpr std::chrono::milliseconds WORKER_EXIT_WAIT{1000};

} // namespace

UpdateManager::UpdateManager(UpdatePrompts& prompts, std::filesystem::path folder, UpdateOptions options)
    : prompts_(prompts), folder_(std::move(folder)), options_(std::move(options)), shared_(std::make_shared<Shared>())
{
    // Shown where the update status is, checked for or not.
    if (!UPDATER_BUILT)
        status_ = NO_UPDATER;
    if (!options_.launch)
        options_.launch = [](const std::filesystem::path& path, const Release& release) {
            launch_installer(path, release);
        };
    shared_->idle.set();
}

UpdateManager::~UpdateManager()
{
    *alive_ = false;
    shutdown();
    // Workers own what they use; this wait only lets a cancelled download remove its part file.
    shared_->idle.wait_for(WORKER_EXIT_WAIT);
}

void UpdateManager::start_worker(std::function<void(Shared&)> work)
{
    shared_->idle.clear();
    ++shared_->workers;
    std::thread([shared = shared_, work = std::move(work)] {
        work(*shared);
        if (--shared->workers == 0)
            shared->idle.set();
    }).detach();
}

void UpdateManager::check(bool manual)
{
    if (!UPDATER_BUILT)
    {
        status_ = NO_UPDATER;
        if (manual)
            prompts_.inform("Updates", status_);
        return;
    }
    if (busy_ || asking_ || shared_->cancel.is_set())
        return;
    busy_ = true;
    status_ = "Checking for updates…";
    start_worker([kind = options_.kind, route = options_.route, manual](Shared& shared) {
        try
        {
            shared.events.push(Checked{latest_release(kind, shared.cancel, route), manual});
        }
        catch (const std::exception& failure)
        {
            shared.events.push(Failed{failure.what(), manual});
        }
    });
}

void UpdateManager::poll()
{
    if (shared_->cancel.is_set())
        return;
    for (const UpdateEvent& event : shared_->events.drain(EVENTS_PER_POLL))
    {
        if (shared_->cancel.is_set())
            return;
        handle(event);
    }
}

void UpdateManager::shutdown()
{
    shared_->cancel.set();
}

void UpdateManager::handle(const UpdateEvent& event)
{
    std::visit(Overloaded{
                   [this](const Progress& progress) { status_ = progress.text; },
                   [this](const Checked& checked) {
                       busy_ = false;
                       if (version_tuple(checked.release.version) <= version_tuple(APP_VERSION))
                       {
                           status_ = "Hopwatch " + std::string(APP_VERSION) + " is up to date.";
                           if (checked.manual)
                               prompts_.inform("Updates", status_);
                           return;
                       }
                       offer(checked.release);
                   },
                   [this](const Downloaded& downloaded) { launch(downloaded.path, downloaded.release); },
                   [this](const Failed& failed) {
                       busy_ = false;
                       status_ = "Update check/download failed: " + failed.text;
                       if (failed.manual)
                           prompts_.error("Updates", status_);
                   },
                   [this](const Installed& installed) {
                       busy_ = false;
                       if (!installed.text.empty())
                       {
                           status_ = installed.text;
                           prompts_.error("Update not started", installed.text);
                           return;
                       }
                       status_ = "Hopwatch " + installed.release.version + " is installed.";
                       asking_ = true;
                       prompts_.ask("Hopwatch update installed",
                                    status_ + " Restart Hopwatch now to use the new version?",
                                    [this, alive = alive_](bool yes) {
                                        if (!*alive)
                                            return;
                                        asking_ = false;
                                        if (yes && !shared_->cancel.is_set())
                                            prompts_.restart();
                                    });
                   },
               },
               event);
}

void UpdateManager::offer(const Release& release)
{
    status_ = "Hopwatch " + release.version + " is available.";
    // Only Windows setups close the program themselves; a package installs beside the running one.
    const std::string how = release.kind == InstallerKind::windows_setup
                                ? "Download the full installer and update now? Setup will close Hopwatch and save any "
                                  "partial trace before installing. Your reports and settings are kept."
                                : "Download the package and install it now? Your system will ask for an "
                                  "administrator password; Hopwatch keeps running and offers a restart afterwards. "
                                  "Your reports and settings are kept.";
    const std::string question =
        "Version " + release.version + " is available (current: " + std::string(APP_VERSION) + ").\n\n" + how;
    asking_ = true;
    prompts_.ask("Hopwatch update available", question, [this, alive = alive_, release](bool yes) {
        if (!*alive)
            return;
        asking_ = false;
        if (yes && !shared_->cancel.is_set())
            download(release);
    });
}

void UpdateManager::download(const Release& release)
{
    if (busy_)
        return;
    busy_ = true;
    status_ = "Downloading update…";
    last_progress_.clear();
    start_worker([release, folder = folder_, route = options_.route](Shared& shared) {
        try
        {
            std::string last;
            const auto progress = [&shared, &last](const std::string& text) {
                // Blocks arrive far faster than the window drains; only a changed text is news.
                if (text != last)
                {
                    last = text;
                    shared.events.push(Progress{text});
                }
            };
            shared.events.push(
                Downloaded{download_installer(release, folder, shared.cancel, progress, route), release});
        }
        catch (const std::exception& failure)
        {
            shared.events.push(Failed{failure.what(), true});
        }
    });
}

void UpdateManager::launch(const std::filesystem::path& path, const Release& release)
{
    if (release.kind == InstallerKind::windows_setup)
    {
        busy_ = false;
        try
        {
            options_.launch(path, release);
            status_ = "Installer started. Setup will close Hopwatch before updating.";
        }
        catch (const std::exception& failure)
        {
            status_ = failure.what();
            prompts_.error("Update not started", status_);
        }
        return;
    }
    // The package manager runs until the install is over: off the window thread.
    status_ = "Installing Hopwatch " + release.version + "…";
    start_worker([path, release, launch = options_.launch](Shared& shared) {
        try
        {
            launch(path, release);
            shared.events.push(Installed{release, {}});
        }
        catch (const std::exception& failure)
        {
            shared.events.push(Installed{release, failure.what()});
        }
    });
}

} // namespace hopwatch
