#include "platform/curl_library.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace hopwatch::platform
{
namespace
{

template <typename Function> void resolve(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (function == nullptr)
        throw std::runtime_error(std::string("libcurl lacks ") + name + ".");
}

CurlLibrary load()
{
    // The library stays loaded for the life of the process, as linking it would have done.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        const char* reason = ::dlerror();
        throw std::runtime_error(std::string("libcurl could not be loaded: ") + (reason ? reason : "unknown error"));
    }
    CURLcode (*global_init)(long) = nullptr;
    resolve(library, "curl_global_init", global_init);
    CurlLibrary curl{};
    resolve(library, "curl_easy_init", curl.easy_init);
    resolve(library, "curl_easy_setopt", curl.easy_setopt);
    resolve(library, "curl_easy_perform", curl.easy_perform);
    resolve(library, "curl_easy_getinfo", curl.easy_getinfo);
    resolve(library, "curl_easy_cleanup", curl.easy_cleanup);
    resolve(library, "curl_easy_strerror", curl.easy_strerror);
    resolve(library, "curl_slist_append", curl.slist_append);
    resolve(library, "curl_slist_free_all", curl.slist_free_all);
    resolve(library, "curl_multi_init", curl.multi_init);
    resolve(library, "curl_multi_add_handle", curl.multi_add_handle);
    resolve(library, "curl_multi_remove_handle", curl.multi_remove_handle);
    resolve(library, "curl_multi_perform", curl.multi_perform);
    resolve(library, "curl_multi_poll", curl.multi_poll);
    resolve(library, "curl_multi_info_read", curl.multi_info_read);
    resolve(library, "curl_multi_cleanup", curl.multi_cleanup);
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw std::runtime_error("libcurl could not be initialised.");
    return curl;
}

} // namespace

int curl_socket_for_this_process(void*, curl_socket_t socket, curlsocktype)
{
    const int flags = ::fcntl(socket, F_GETFD);
    if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) != 0)
        return CURL_SOCKOPT_ERROR;
    return CURL_SOCKOPT_OK;
}

const CurlLibrary& curl_library()
{
    // A failed load is tried again on the next call; a loaded one is kept.
    static std::mutex lock;
    static CurlLibrary loaded{};
    const std::scoped_lock guard(lock);
    if (loaded.easy_init == nullptr)
        loaded = load();
    return loaded;
}

} // namespace hopwatch::platform
