#pragma once

#include "platform/data_protection.h"

#include <string>
#include <string_view>

namespace hopwatch::platform
{

// Where a secret's bytes live.
enum class SecretPlace
{
    system_protection, // Windows: the file holds CryptProtectData's output
    keyring,           // the Secret Service holds them; the file only names the item
    private_file,      // the file itself, mode 0600 in a 0700 folder; on Linux sealed to this machine and user
};

// What a private file is bound to on Linux: the machine id (/etc/machine-id) and the user id. A file
// copied to another machine or read as another user cannot be opened.
struct MachineBinding
{
    std::string machine_id;
    unsigned long uid = 0;
};

// This machine and user; throws DataProtectionError when the system has no machine id.
MachineBinding this_machine();

// The bytes sealed for `binding` (AES-256-GCM under a key derived from it with HKDF-SHA256), as the
// content of a private file; the reverse throws DataProtectionError with a clear text when the content
// was sealed for another machine or user, or is damaged.
std::string seal_for_machine(std::string_view bytes, const MachineBinding& binding);
std::string open_for_machine(std::string_view content, const MachineBinding& binding);
// True when the content was written by seal_for_machine.
bool sealed_for_machine(std::string_view content);

// A secret ready to be written with write_protected_file, or one read back from such a file.
struct Secret
{
    // The file's content: the bytes themselves, or a marker naming the keyring item.
    std::string content;
    SecretPlace place = SecretPlace::private_file;
    // The keyring item, empty when the bytes are not in the keyring.
    std::string item;
};

// Puts `bytes` where only the current user can read them. Linux: into a new keyring item when a Secret
// Service answers on the session bus in time; otherwise the content is the bytes sealed for this machine
// and user (seal_for_machine). Waits a few
// seconds at most, so a missing or locked keyring costs that once, never a hang.
Secret seal_secret(std::string_view bytes);

// The keyring that holds the saved bytes cannot be reached or did not answer in time; it may later.
class KeyringUnavailable : public DataProtectionError
{
public:
    using DataProtectionError::DataProtectionError;
};

// The bytes that a content written from seal_secret stands for, with where they were. Throws
// KeyringUnavailable when the keyring does not answer in time or cannot be reached (ask again later),
// DataProtectionError when the keyring item is gone or the content belongs to another machine or user.
struct OpenedSecret
{
    std::string bytes;
    SecretPlace place = SecretPlace::private_file;
    std::string item;
    // The file is in an older form (plain bytes where they are now sealed): write it again.
    bool outdated = false;
};
OpenedSecret open_secret(std::string content);

// The keyring item that a content names; empty for none. Never waits.
std::string secret_item(std::string_view content);

// Deletes a keyring item (none when empty). Failures and time-outs are ignored; waits a few seconds at most.
void forget_secret(const std::string& item);

} // namespace hopwatch::platform
