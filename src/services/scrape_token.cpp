#include "services/scrape_token.h"

#include "browser/web_settings.h"
#include "platform/data_protection.h"
#include "platform/secret_store.h"

#include <system_error>

namespace hopwatch
{

std::string load_scrape_token(const std::filesystem::path& file)
{
    std::error_code missing;
    if (std::filesystem::exists(file, missing))
    {
        try
        {
            platform::OpenedSecret opened = platform::open_secret(platform::read_protected_file(file));
            if (!opened.bytes.empty() && opened.outdated)
                platform::write_protected_file(file, platform::seal_secret(opened.bytes).content);
            if (!opened.bytes.empty())
                return opened.bytes;
        }
        catch (const platform::KeyringUnavailable&)
        {
            throw;
        }
        catch (const platform::DataProtectionError&)
        {
            // Sealed for another machine or user, or its keyring item is gone: nobody can read it
            // here again, so a new token takes its place.
        }
    }
    std::string token = new_scrape_token();
    std::filesystem::create_directories(file.parent_path());
    platform::write_protected_file(file, platform::seal_secret(token).content);
    return token;
}

} // namespace hopwatch
