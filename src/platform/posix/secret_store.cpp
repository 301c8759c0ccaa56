/*
 * Keeps a small secret either in the desktop keyring, through libsecret, or as text encrypted for
 * this machine and user; a prefix on the returned content tells which. seal_secret tries the
 * keyring first and then returns only a marker with a random item name; if that fails or takes too
 * long, it returns the encrypted secret itself. open_secret follows the prefix back to the bytes,
 * and forget_secret removes a keyring item. These three ask keyring_possible before a keyring call
 * and run it in bounded, which limits the wait and remembers a bus that stayed silent.
 */
#include "platform/secret_store.h"

#include "platform/data_protection.h"

#include "common/hex.h"

#include <dlfcn.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <array>
#include <thread>

namespace hopwatch::platform
{

namespace
{

using namespace std::chrono_literals;

// Long enough for a keyring that D-Bus has to start first, short enough for the window thread at start-up.
constexpr auto KEYRING_WAIT = 3s;
// The whole content of a file whose bytes live in the keyring; JSON never starts like this.
constexpr std::string_view MARKER = "hopwatch-keyring-item:";

// The bus whose keyring let a call run out of time: later calls do not wait for it again.
std::mutex silent_lock;
// Guarded by silent_lock. It holds one address, so a time-out on another bus replaces it.
std::string silent_bus;

// libsecret and the GLib parts it brings, loaded on the first keyring call rather than with the program:
// most starts never touch the keyring.
struct Keyring
{
    // Each pointer type must match the library's own declaration exactly: resolve casts the symbol
    // without any check, and a wrong signature would only show when the call is made.
    GType (*service_get_type)();
    SecretService* (*service_open_sync)(GType, const gchar*, SecretServiceFlags, GCancellable*, GError**);
    gboolean (*service_store_sync)(SecretService*, const SecretSchema*, GHashTable*, const gchar*, const gchar*,
                                   SecretValue*, GCancellable*, GError**);
    SecretValue* (*service_lookup_sync)(SecretService*, const SecretSchema*, GHashTable*, GCancellable*, GError**);
    gboolean (*service_clear_sync)(SecretService*, const SecretSchema*, GHashTable*, GCancellable*, GError**);
    GHashTable* (*attributes_build)(const SecretSchema*, ...);
    SecretValue* (*value_new)(const gchar*, gssize, const gchar*);
    const gchar* (*value_get)(SecretValue*, gsize*);
    void (*value_unref)(gpointer);
    GCancellable* (*cancellable_new)();
    void (*cancellable_cancel)(GCancellable*);
    void (*object_unref)(gpointer);
    void (*hash_table_unref)(GHashTable*);
};

// Function is deduced from the struct member passed in, so the cast takes the type declared there.
// A missing symbol leaves the member null and returns false, which ends the && chain in keyring().
template <typename Function> bool resolve(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

// Null when libsecret is missing: the credentials then go to the private file.
const Keyring* keyring()
{
    // Runs once, even when several threads arrive together, and a failure is remembered too: a
    // libsecret installed later is found only after a restart. The library handle is never closed,
    // so the pointers stay valid until the process ends.
    static const std::optional<Keyring> loaded = []() -> std::optional<Keyring> {
        void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return std::nullopt;
        Keyring k{};
        // The GLib names come from libsecret's own dependencies, which dlsym searches too.
        const bool complete = resolve(library, "secret_service_get_type", k.service_get_type) &&
                              resolve(library, "secret_service_open_sync", k.service_open_sync) &&
                              resolve(library, "secret_service_store_sync", k.service_store_sync) &&
                              resolve(library, "secret_service_lookup_sync", k.service_lookup_sync) &&
                              resolve(library, "secret_service_clear_sync", k.service_clear_sync) &&
                              resolve(library, "secret_attributes_build", k.attributes_build) &&
                              resolve(library, "secret_value_new", k.value_new) &&
                              resolve(library, "secret_value_get", k.value_get) &&
                              resolve(library, "secret_value_unref", k.value_unref) &&
                              resolve(library, "g_cancellable_new", k.cancellable_new) &&
                              resolve(library, "g_cancellable_cancel", k.cancellable_cancel) &&
                              resolve(library, "g_object_unref", k.object_unref) &&
                              resolve(library, "g_hash_table_unref", k.hash_table_unref);
        if (!complete)
            return std::nullopt;
        return k;
    }();
    return loaded ? &*loaded : nullptr;
}

const SecretSchema* schema()
{
    // Store, lookup and clear all use this schema. Its name and the "item" attribute are what
    // finds an entry again, so changing either would leave stored entries out of reach. The entry
    // with a null name ends the attribute list.
    static const SecretSchema account = {"net.hopwatch.Credentials",
                                         SECRET_SCHEMA_NONE,
                                         {{"item", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                         0,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};
    return &account;
}

// The session bus that the environment names; empty for none. Only such a bus is asked: without one,
// GLib would try to launch a bus of its own.
std::string session_bus()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0')
        return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0')
        return {};
    // With XDG_RUNTIME_DIR=/run/user/1000 the socket is /run/user/1000/bus and the result is
    // "unix:path=/run/user/1000/bus". It counts only if a socket is really there.
    const std::string socket = std::string(runtime) + "/bus";
    struct stat status
    {
    };
    return ::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) ? "unix:path=" + socket : std::string();
}

// `again`: a bus that was silent before is asked once more (a keyring being unlocked answers late).
bool keyring_possible(bool again = false)
{
    const std::string bus = session_bus();
    {
        // The lock ends with this block, so a slow first load of the library in keyring() does not
        // hold up other threads that need silent_bus.
        const std::scoped_lock guard(silent_lock);
        if (bus.empty() || (bus == silent_bus && !again))
            return false;
    }
    return keyring() != nullptr;
}

// Runs a blocking libsecret call on a thread of its own and waits for it at most KEYRING_WAIT; a call
// that takes longer is cancelled and left to finish alone. Empty when it did not answer in time.
template <class Result> std::optional<Result> bounded(std::function<Result(GCancellable*)> call)
{
    // Owned jointly by the waiting caller and the worker thread. After a time-out the caller
    // leaves first, and the worker can still write its late result here; the last owner releases
    // the cancellable.
    struct Shared
    {
        std::mutex lock;
        std::condition_variable done_changed;
        bool done = false;
        std::optional<Result> result;
        // keyring() is used without a null test here and in the helpers below, so callers must
        // have had true from keyring_possible() first.
        GCancellable* cancellable = keyring()->cancellable_new();
        ~Shared() { keyring()->object_unref(cancellable); }
    };
    auto shared = std::make_shared<Shared>();
    // The thread may outlive the caller, so `call` is moved into it and must hold copies of what
    // it uses, not references to the caller's locals. It must not throw either: an exception
    // leaving a thread ends the program.
    std::thread([shared, call = std::move(call)] {
        Result result = call(shared->cancellable);
        const std::scoped_lock guard(shared->lock);
        shared->result = std::move(result);
        shared->done = true;
        shared->done_changed.notify_all();
    }).detach();
    std::unique_lock guard(shared->lock);
    // The predicate covers a worker that finishes before the wait begins, as well as spurious
    // wake-ups. False means that done was still unset after the full KEYRING_WAIT.
    if (!shared->done_changed.wait_for(guard, KEYRING_WAIT, [&] { return shared->done; }))
    {
        {
            const std::scoped_lock silent(silent_lock);
            silent_bus = session_bus();
        }
        // Cancelling only asks the call to stop. The worker is not joined, because that could
        // block for as long as the call itself.
        keyring()->cancellable_cancel(shared->cancellable);
        return std::nullopt;
    }
    return std::move(shared->result);
}

// A Secret Service proxy of its own for one call, not libsecret's shared one, so nothing outlives the call;
// null when the service cannot be reached.
class Service
{
public:
    // Blocks while connecting, so it is created inside a function run by bounded. Errors are not
    // collected (the last argument is null); get() returning null is the only sign of failure.
    explicit Service(GCancellable* cancel)
        : service_(keyring()->service_open_sync(keyring()->service_get_type(), nullptr, SECRET_SERVICE_NONE, cancel,
                                                nullptr))
    {}
    ~Service()
    {
        if (service_ != nullptr)
            keyring()->object_unref(service_);
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    SecretService* get() const { return service_; }

private:
    SecretService* service_ = nullptr;
};

// The attributes that find one item.
struct Attributes
{
    // The null after the value ends the variable argument list. The table belongs to this object
    // and is released with it, so it must outlive the call that uses it.
    explicit Attributes(const std::string& item)
        : table(keyring()->attributes_build(schema(), "item", item.c_str(), nullptr))
    {}
    ~Attributes() { keyring()->hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table;
};

// Gives 32 hexadecimal digits of 4 random bits each, 128 bits in all, so that names do not collide
// in practice and no list of used names is needed.
std::string new_item_name()
{
    std::random_device random;
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string name;
    for (int n = 0; n < 32; ++n)
        name += DIGITS[random() & 15];
    return name;
}


// The whole content of a private file sealed for this machine and user; JSON never starts like this.
constexpr std::string_view BOUND = "hopwatch-bound-v1:";
// Sizes in bytes. They are part of the stored format: open_for_machine cuts the content apart by
// them.
constexpr std::size_t NONCE = 12;
constexpr std::size_t TAG = 16;
const char* const OTHER_MACHINE = "The saved account was saved on another computer or by another user, or is damaged.";

// Derives the AES-256 key with HKDF-SHA256 from the machine id, with the user id in the info text,
// for example "uid 1000". The same binding gives the same key each time, so the key itself is
// never stored. Changing the salt or the info text would make existing sealed files unreadable.
std::array<unsigned char, 32> machine_key(const MachineBinding& binding)
{
    std::array<unsigned char, 32> key{};
    const std::string salt = "hopwatch account.bin";
    const std::string info = "uid " + std::to_string(binding.uid);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    // Goes in as the room available and comes back as the number of bytes written, hence the
    // comparison with key.size() at the end of the chain.
    std::size_t size = key.size();
    const bool derived =
        context != nullptr && EVP_PKEY_derive_init(context) > 0 &&
        EVP_PKEY_CTX_set_hkdf_md(context, EVP_sha256()) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_salt(context, reinterpret_cast<const unsigned char*>(salt.data()),
                                    static_cast<int>(salt.size())) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_key(context, reinterpret_cast<const unsigned char*>(binding.machine_id.data()),
                                   static_cast<int>(binding.machine_id.size())) > 0 &&
        EVP_PKEY_CTX_add1_hkdf_info(context, reinterpret_cast<const unsigned char*>(info.data()),
                                    static_cast<int>(info.size())) > 0 &&
        EVP_PKEY_derive(context, key.data(), &size) > 0 && size == key.size();
    // Freed before the test so that success and failure both release it; a null context is
    // accepted.
    EVP_PKEY_CTX_free(context);
    if (!derived)
        throw DataProtectionError("The saved account key could not be derived.");
    return key;
}

// Frees the context on each way out, including the exceptions thrown when a step fails. A failed
// allocation leaves null, which the callers test first.
struct CipherContext
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(context); }
    CipherContext() = default;
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
};

std::string to_hex(const std::string& bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes)
    {
        // char may be signed: without the cast, byte 0xE9 would be negative and the shift would
        // give an index outside DIGITS.
        const auto byte = static_cast<unsigned char>(c);
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 15];
    }
    return out;
}

// Empty for an odd length or a character that is no hex digit; empty text gives an empty string,
// not a failure. "4f" becomes 4 * 16 + 15 = 79.
std::optional<std::string> from_hex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t n = 0; n < text.size(); n += 2)
    {
        const int high = hex_value(text[n]), low = hex_value(text[n + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

} // namespace

MachineBinding this_machine()
{
    // The first file with a word of at least 16 characters wins. A missing, empty or too short one
    // just leads to the next, and >> drops the line end, which would otherwise change the derived
    // key.
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
    {
        std::ifstream in(file);
        std::string id;
        if (in >> id && id.size() >= 16)
            return {id, static_cast<unsigned long>(::geteuid())};
    }
    throw DataProtectionError("This computer has no machine id (/etc/machine-id), so the account cannot be saved.");
}

bool sealed_for_machine(std::string_view content)
{
    return content.starts_with(BOUND);
}

// The result is BOUND followed by the hex digits of nonce, encrypted bytes and tag, in that order.
// 100 bytes give 12 + 100 + 16 = 128 raw bytes, so 256 digits after the 18 characters of the
// prefix. The nonce is drawn anew for each call, because GCM must not use one twice with the same
// key.
std::string seal_for_machine(std::string_view bytes, const MachineBinding& binding)
{
    const std::array<unsigned char, 32> key = machine_key(binding);
    std::string nonce(NONCE, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(NONCE)) != 1)
        throw DataProtectionError("No random bytes to seal the saved account.");
    // GCM output is as long as its input; the extra TAG bytes at the end receive the tag.
    std::string sealed(bytes.size() + TAG, '\0');
    const CipherContext cipher;
    int size = 0, last = 0;
    // The prefix is authenticated but not encrypted. Passing a null output buffer marks it as
    // such, and open_for_machine must feed in the same bytes or the tag will not match.
    const auto* aad = reinterpret_cast<const unsigned char*>(BOUND.data());
    const bool done =
        cipher.context != nullptr &&
        EVP_EncryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, key.data(),
                           reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
        EVP_EncryptUpdate(cipher.context, nullptr, &size, aad, static_cast<int>(BOUND.size())) == 1 &&
        EVP_EncryptUpdate(cipher.context, reinterpret_cast<unsigned char*>(sealed.data()), &size,
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) == 1 &&
        EVP_EncryptFinal_ex(cipher.context, reinterpret_cast<unsigned char*>(sealed.data()) + size, &last) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG),
                            sealed.data() + bytes.size()) == 1;
    if (!done)
        throw DataProtectionError("The saved account could not be sealed.");
    return std::string(BOUND) + to_hex(nonce + sealed);
}

// Reverses seal_for_machine. A wrong prefix, bad hex, too few bytes and a failed tag check all end
// in the same message, since another machine's key and damaged data cannot be told apart here.
std::string open_for_machine(std::string_view content, const MachineBinding& binding)
{
    if (!sealed_for_machine(content))
        throw DataProtectionError(OTHER_MACHINE);
    const std::optional<std::string> raw = from_hex(content.substr(BOUND.size()));
    // This test must come before the subtraction below, which is unsigned and would wrap round for
    // shorter input.
    if (!raw || raw->size() < NONCE + TAG)
        throw DataProtectionError(OTHER_MACHINE);
    const std::array<unsigned char, 32> key = machine_key(binding);
    // For 128 raw bytes this is 128 - 12 - 16 = 100, and the tag starts at offset 112.
    const std::size_t length = raw->size() - NONCE - TAG;
    std::string tag = raw->substr(NONCE + length);
    std::string bytes(length, '\0');
    const CipherContext cipher;
    int size = 0, last = 0;
    const auto* aad = reinterpret_cast<const unsigned char*>(BOUND.data());
    const bool opened =
        cipher.context != nullptr &&
        EVP_DecryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, key.data(),
                           reinterpret_cast<const unsigned char*>(raw->data())) == 1 &&
        EVP_DecryptUpdate(cipher.context, nullptr, &size, aad, static_cast<int>(BOUND.size())) == 1 &&
        EVP_DecryptUpdate(cipher.context, reinterpret_cast<unsigned char*>(bytes.data()), &size,
                          reinterpret_cast<const unsigned char*>(raw->data()) + NONCE, static_cast<int>(length)) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(cipher.context, reinterpret_cast<unsigned char*>(bytes.data()) + size, &last) == 1;
    // The tag is compared only in EVP_DecryptFinal_ex, after `bytes` has been filled. Until that
    // succeeds the text is unverified, so it is returned only past this test.
    if (!opened)
        throw DataProtectionError(OTHER_MACHINE);
    return bytes;
}

// On success the caller gets only the marker and item name to save, and the bytes stay in the
// keyring. Otherwise the returned content holds the sealed bytes themselves.
Secret seal_secret(std::string_view bytes)
{
    if (!keyring_possible())
        return {seal_for_machine(bytes, this_machine()), SecretPlace::private_file, {}};
    // A new name for each call means an earlier item is not overwritten; it stays until
    // forget_secret is called with its name.
    const std::string item = new_item_name();
    // Item and value are captured as copies because the worker can still be running after this
    // function has returned.
    const std::optional<bool> stored = bounded<bool>([item, value = std::string(bytes)](GCancellable* cancel) {
        const Service service(cancel);
        if (service.get() == nullptr)
            return false;
        const Keyring& lib = *keyring();
        SecretValue* secret = lib.value_new(value.data(), static_cast<gssize>(value.size()), "application/json");
        const Attributes attributes(item);
        const gboolean ok = lib.service_store_sync(service.get(), schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                   "Hopwatch cloud account", secret, cancel, nullptr);
        // The store call is synchronous, so our reference can go as soon as it returns.
        lib.value_unref(secret);
        return ok != FALSE;
    });
    // Empty means no answer in time, false means that the service was unreachable or refused; both
    // fall back to sealing for this machine.
    if (!stored || !*stored)
        return {seal_for_machine(bytes, this_machine()), SecretPlace::private_file, {}};
    return {std::string(MARKER) + item, SecretPlace::keyring, item};
}

// Empty for content without the marker, which open_secret takes to mean that the bytes are not in
// the keyring.
std::string secret_item(std::string_view content)
{
    if (!content.starts_with(MARKER))
        return {};
    return std::string(content.substr(MARKER.size()));
}

OpenedSecret open_secret(std::string content)
{
    // Taken before content may be moved from below. Sealed content has another prefix, so its item
    // is empty and the next test has to come before the one for an empty item.
    std::string item = secret_item(content);
    if (sealed_for_machine(content))
        return {open_for_machine(content, this_machine()), SecretPlace::private_file, {}, false};
    // Written before files were sealed: still read, and written again sealed.
    if (item.empty())
        return {std::move(content), SecretPlace::private_file, {}, true};
    // Unlike saving, opening has no other place to turn to, so it asks even a bus that was silent
    // before.
    if (!keyring_possible(true))
        throw KeyringUnavailable("The keyring holding the saved account is not available.");
    // Outer empty: the service could not be reached; inner empty: it has no such item.
    using Lookup = std::optional<std::optional<std::string>>;
    const auto found = bounded<Lookup>([item](GCancellable* cancel) -> Lookup {
        const Service service(cancel);
        if (service.get() == nullptr)
            return std::nullopt;
        const Attributes attributes(item);
        const Keyring& lib = *keyring();
        SecretValue* secret = lib.service_lookup_sync(service.get(), schema(), attributes.table, cancel, nullptr);
        if (secret == nullptr)
            return std::optional<std::string>();
        gsize size = 0;
        const gchar* data = lib.value_get(secret, &size);
        // Copied with its size, as the data goes away with the SecretValue and may contain zero
        // bytes.
        std::string bytes(data, size);
        lib.value_unref(secret);
        return std::optional<std::string>(std::move(bytes));
    });
    // Here the content may still be in the keyring, so the error type differs from the one below
    // for an item that is gone.
    if (!found || !*found)
        throw KeyringUnavailable("The keyring holding the saved account did not answer.");
    if (!**found)
        throw DataProtectionError("The saved account is no longer in the keyring.");
    // The three stars undo three layers, each tested above: an answer in time, a reachable
    // service, an existing item.
    return {std::move(***found), SecretPlace::keyring, std::move(item), false};
}

// Does its best and reports nothing: an empty name, a missing keyring or a silent bus simply
// leaves things as they are. It can block the caller for up to KEYRING_WAIT.
void forget_secret(const std::string& item)
{
    if (item.empty() || !keyring_possible())
        return;
    bounded<bool>([item](GCancellable* cancel) {
        const Service service(cancel);
        const Attributes attributes(item);
        return service.get() != nullptr &&
               keyring()->service_clear_sync(service.get(), schema(), attributes.table, cancel, nullptr) != FALSE;
    });
}

} // namespace hopwatch::platform
