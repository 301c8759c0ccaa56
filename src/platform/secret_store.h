#pragma once

#include <string>
#include <string_view>

namespace hopwatch::platform
{

// Where a secret's bytes live.
enum class SecretPlace
{
    system_protection, // Windows: the file holds CryptProtectData's output
    keyring,           // the Secret Service holds them; the file only names the item
    private_file,      // the file itself, mode 0600 in a 0700 folder
};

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
// Service answers on the session bus in time; otherwise the bytes stay in the content. Waits a few
// seconds at most, so a missing or locked keyring costs that once, never a hang.
Secret seal_secret(std::string_view bytes);

// The bytes that a content written from seal_secret stands for, with where they were. Throws
// DataProtectionError when the keyring item is gone or the keyring does not answer in time.
struct OpenedSecret
{
    std::string bytes;
    SecretPlace place = SecretPlace::private_file;
    std::string item;
};
OpenedSecret open_secret(std::string content);

// The keyring item that a content names; empty for none. Never waits.
std::string secret_item(std::string_view content);

// Deletes a keyring item (none when empty). Failures and time-outs are ignored; waits a few seconds at most.
void forget_secret(const std::string& item);

} // namespace hopwatch::platform
