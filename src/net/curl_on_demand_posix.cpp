// libcurl's functions that the HTTP client calls, opened with the first client
// (see platform/on_demand_library.hpp). KESTRO_CURL_LIBRARY names the library file.
#define CURL_DISABLE_TYPECHECK 1  // its checking macros share the functions' names
#include <curl/curl.h>

#include <cstdarg>

#include "platform/on_demand_library.hpp"

namespace {
kestro::platform::OnDemandLibrary curl_library(KESTRO_CURL_LIBRARY);
}  // namespace

#define KESTRO_CURL(result, name, params, args) KESTRO_ON_DEMAND_FUNCTION(curl_library, result, name, params, args)

KESTRO_CURL(CURLcode, curl_global_init, (long flags), (flags))
KESTRO_CURL(curl_version_info_data*, curl_version_info, (CURLversion age), (age))
KESTRO_CURL(const char*, curl_easy_strerror, (CURLcode code), (code))
KESTRO_CURL(const char*, curl_multi_strerror, (CURLMcode code), (code))
KESTRO_CURL(CURL*, curl_easy_init, (), ())
KESTRO_CURL(void, curl_easy_cleanup, (CURL * easy), (easy))
KESTRO_CURL(CURLcode, curl_easy_pause, (CURL * easy, int bitmask), (easy, bitmask))
KESTRO_CURL(CURLM*, curl_multi_init, (), ())
KESTRO_CURL(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
KESTRO_CURL(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy))
KESTRO_CURL(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy))
KESTRO_CURL(CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running))
KESTRO_CURL(CURLMcode, curl_multi_poll,
            (CURLM * multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret),
            (multi, extra_fds, extra_nfds, timeout_ms, ret))
KESTRO_CURL(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* queued), (multi, queued))
KESTRO_CURL(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* text), (list, text))
KESTRO_CURL(void, curl_slist_free_all, (struct curl_slist * list), (list))

// The two functions with a trailing argument pass it on as libcurl reads it: its
// type follows from the option's (or the information's) number.
CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
    static const auto real = curl_library.function<decltype(&curl_easy_setopt)>("curl_easy_setopt");
    va_list rest;
    va_start(rest, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = real(easy, option, va_arg(rest, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = real(easy, option, va_arg(rest, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = real(easy, option, va_arg(rest, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = real(easy, option, va_arg(rest, curl_off_t));
    } else {
        result = real(easy, option, va_arg(rest, void*));
    }
    va_end(rest);
    return result;
}

CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
    static const auto real = curl_library.function<decltype(&curl_easy_getinfo)>("curl_easy_getinfo");
    va_list rest;
    va_start(rest, info);
    // Every kind of information is written through a pointer.
    CURLcode result = real(easy, info, va_arg(rest, void*));
    va_end(rest);
    return result;
}
