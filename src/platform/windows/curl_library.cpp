#include "platform/curl_library.h"

#include <stdexcept>

namespace hopwatch::platform
{

// Windows links libcurl with the program; only the one-time initialisation is left to the first use.
const CurlLibrary& curl_library()
{
    static const CurlLibrary curl = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("libcurl could not be initialised.");
        return CurlLibrary{&curl_easy_init,    &curl_easy_setopt,      &curl_easy_perform,        &curl_easy_getinfo,
                           &curl_easy_cleanup, &curl_easy_strerror,    &curl_slist_append,        &curl_slist_free_all,
                           &curl_multi_init,   &curl_multi_add_handle, &curl_multi_remove_handle, &curl_multi_perform,
                           &curl_multi_poll,   &curl_multi_info_read,  &curl_multi_cleanup};
    }();
    return curl;
}

// Windows sockets are not inherited by the processes started here (they inherit no handles).
int curl_socket_for_this_process(void*, curl_socket_t, curlsocktype)
{
    return CURL_SOCKOPT_OK;
}

} // namespace hopwatch::platform
