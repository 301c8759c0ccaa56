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
    return {std::move(content), SecretPlace::system_protection, {}, false};
}

// CryptProtectData binds the file to the Windows user already.
MachineBinding this_machine()
{
    throw DataProtectionError("Files are bound to this user by Windows itself.");
}

std::string seal_for_machine(std::string_view, const MachineBinding&)
{
    throw DataProtectionError("Files are bound to this user by Windows itself.");
}

std::string open_for_machine(std::string_view, const MachineBinding&)
{
    throw DataProtectionError("Files are bound to this user by Windows itself.");
}

bool sealed_for_machine(std::string_view)
{
    return false;
}

std::string secret_item(std::string_view)
{
    return {};
}

void forget_secret(const std::string&)
{}

} // namespace hopwatch::platform
