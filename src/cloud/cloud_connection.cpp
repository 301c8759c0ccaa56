#include "cloud/cloud_connection.h"

namespace hopwatch
{

Json CloudConnection::info() const
{
    return Json{
        {"username", ""},
        {"name", ""},
        {"share_key", ""},
        {"status", ""},
        {"linked", false},
        {"connected", false},
        {"remote_accounts", Json::array()},
        {"account_status", ""},
        {"accounts_known", false},
        {"remote_accounts_more", false},
    };
}

bool CloudConnection::linked() const
{
    return false;
}

std::string CloudConnection::device_id() const
{
    return {};
}

void CloudConnection::shutdown()
{}

} // namespace hopwatch
