/*
 * Moves the saved link between account.bin and the shared state, and runs background work on
 * counted threads. load opens the sealed file and sorts the outcome into a Loaded value;
 * wait_for_keyring repeats it while the answer is keyring_absent, then calls begin if a link was
 * read. Sealing and opening a secret happen outside the lock, so the state is checked again under
 * it before a result is taken.
 */
#include "cloud/cloud_core.h"

namespace hopwatch
{

// The count rises before the thread exists, so a waiter on threads_changed cannot see zero too
// early. An exception that leaves `work` would end the process, so `work` has to catch its own.
void CloudConnection::Core::spawn(std::function<void(Core&)> work)
{
    {
        const std::scoped_lock guard(threads_lock);
        ++threads;
    }
    std::thread([self = shared_from_this(), work = std::move(work)] {
        work(*self);
        const std::scoped_lock guard(self->threads_lock);
        --self->threads;
        self->threads_changed.notify_all();
    }).detach();
}

CloudConnection::Core::Loaded CloudConnection::Core::load(std::optional<std::uint64_t> generation)
{
    std::error_code error;
    if (!fs::exists(path, error))
        return Loaded::none;
    std::string content;
    std::string named;
    try
    {
        content = platform::read_protected_file(path);
        named = platform::secret_item(content);
        const bool bound = platform::sealed_for_machine(content);
        platform::OpenedSecret opened;
        try
        {
            opened = open(content);
        }
        catch (const platform::KeyringUnavailable&)
        {
            // Passed on ahead of the next handler, so a silent keyring is asked again and not
            // reported as another computer's file.
            throw;
        }
        catch (const platform::DataProtectionError&)
        {
            if (bound)
            {
                set_message(OTHER_MACHINE);
                return Loaded::unusable;
            }
            throw;
        }
        Json parsed = parse_json(opened.bytes);
        if (!parsed.is_object())
            throw std::runtime_error("not an object");
        const std::scoped_lock guard(lock);
        if (credentials || (generation && *generation != login_generation))
            return Loaded::none; // linked anew or signed out meanwhile
        // Known even when unreadable, so the next save drops the item.
        item = named;
        credentials = std::move(parsed);
        place = opened.place;
        return opened.outdated ? Loaded::outdated : Loaded::linked;
    }
    catch (const platform::KeyringUnavailable&)
    {
        {
            const std::scoped_lock guard(lock);
            item = named;
        }
        set_message(WAITING_FOR_KEYRING);
        return Loaded::keyring_absent;
    }
    catch (const std::exception&)
    {
        const std::scoped_lock guard(lock);
        item = named;
    }
    set_message(UNAVAILABLE);
    return Loaded::unusable;
}

void CloudConnection::Core::wait_for_keyring()
{
    waiting_for_keyring = true;
    std::uint64_t generation = 0;
    {
        const std::scoped_lock guard(lock);
        // Taken before the thread starts: once a sign-in or sign-out changes the number, load
        // answers none and the retry ends without touching the newer state.
        generation = login_generation;
    }
    spawn([generation](Core& core) {
        while (!core.stop_event.is_set() && core.waiting_for_keyring)
        {
            core.clock->wait(core.stop_event.event, KEYRING_RETRY_SECONDS);
            if (core.stop_event.is_set() || !core.waiting_for_keyring)
                return;
            const Loaded loaded = core.load(generation);
            if (loaded == Loaded::keyring_absent)
                continue;
            core.waiting_for_keyring = false;
            if (loaded == Loaded::linked || loaded == Loaded::outdated)
                core.begin();
            return;
        }
    });
}

void CloudConnection::Core::migrate()
{
    Json copy;
    {
        const std::scoped_lock guard(lock);
        if (!credentials)
            return;
        copy = *credentials;
    }
    try
    {
        // Without a generation, only shutdown can refuse this save.
        save_credentials(copy, std::nullopt);
    }
    catch (const std::exception&)
    {}
}

bool CloudConnection::Core::save_credentials(const Json& given, std::optional<std::uint64_t> generation)
{
    {
        const std::scoped_lock guard(lock);
        // Checked here to spare the keyring a pointless item, and again under the lock that covers
        // the write, because the state may change during sealing.
        if (refused_locked(generation))
            return false;
    }
    // The keyring may take a moment: it is asked before the lock, which the window thread also takes.
    const platform::Secret sealed = platform::seal_secret(given.dump(-1, ' ', true, Json::error_handler_t::replace));
    std::string replaced = sealed.item;
    try
    {
        const std::scoped_lock guard(lock);
        if (refused_locked(generation))
        {
            platform::forget_secret(sealed.item);
            return false;
        }
        fs::create_directories(options.folder);
        // Written beside the target and renamed over it, so a failed write leaves the old
        // account.bin whole. The fields change only after the rename and so keep matching the
        // file.
        const fs::path temporary = options.folder / "account.tmp";
        platform::write_protected_file(temporary, sealed.content);
        fs::rename(temporary, path);
        // The new name reaches the disk too, so a power loss leaves the old or the new link, not none.
        // The file is in place either way, so a folder that cannot be flushed does not undo the link.
        try
        {
            platform::flush_folder(options.folder);
        }
        catch (const std::exception&)
        {}
        credentials = given;
        connected = false;
        remote_accounts.reset();
        remote_accounts_more = false;
        place = sealed.place;
        replaced = std::exchange(item, sealed.item);
    }
    catch (...)
    {
        // Sealing may already have made a keyring item; it is given up together with the save.
        platform::forget_secret(sealed.item);
        throw;
    }
    // The old item goes last, once the new file no longer needs it. An unchanged item name means
    // the new file still uses it, so it stays.
    if (replaced != sealed.item)
        platform::forget_secret(replaced);
    return true;
}

void CloudConnection::Core::unlink(const Json& orphan)
{
    try
    {
        request("/api/device/unlink", Json::object(), text_of(orphan, "token"), 20s);
    }
    catch (const std::exception& error)
    {
        set_message(error.what());
    }
}

} // namespace hopwatch
