#pragma once

#include <curl/curl.h>

namespace hopwatch::platform
{

// libcurl's entry points. Most starts make no web request, so the library (and the two dozen it
// brings along) is loaded on the first call, not with the program; curl_global_init has run by then.
struct CurlLibrary
{
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    CURLMcode (*multi_cleanup)(CURLM*);
};

// A CURLOPT_SOCKOPTFUNCTION that keeps libcurl's sockets from programs started meanwhile.
int curl_socket_for_this_process(void* data, curl_socket_t socket, curlsocktype purpose);

// Throws std::runtime_error naming the library when it cannot be loaded.
const CurlLibrary& curl_library();

} // namespace hopwatch::platform
