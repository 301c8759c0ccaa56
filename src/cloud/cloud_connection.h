#pragma once

#include "common/json.h"

#include <string>

namespace hopwatch
{

// The link of this computer to cloud accounts. Not linked until the account features land: it holds no
// credentials, so its summary is empty and no cloud job can pass its device check.
class CloudConnection
{
public:
    // The status summary: username, name, share_key, status, linked, connected, remote_accounts,
    // account_status, accounts_known, remote_accounts_more.
    Json info() const;
    // True when credentials are stored.
    bool linked() const;
    // The device id of the stored credentials; empty without any.
    std::string device_id() const;
    // Ends the connection thread; nothing to end while unlinked.
    void shutdown();
};

} // namespace hopwatch
