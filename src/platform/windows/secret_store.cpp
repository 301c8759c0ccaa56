#include "platform/secret_store.h"

namespace hopwatch::platform
{

// CryptProtectData in write_protected_file does the protecting; there is no keyring to hold the bytes.
Secret seal_secret(std::string_view bytes)
{
    return {std::string(bytes), SecretPlace::system_protection, {}};
}

OpenedSecret open_secret(std::string content)
{
    return {std::move(content), SecretPlace::system_protection, {}};
}

std::string secret_item(std::string_view)
{
    return {};
}

void forget_secret(const std::string&)
{}

} // namespace hopwatch::platform
