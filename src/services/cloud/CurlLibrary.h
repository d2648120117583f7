#pragma once

#include <curl/curl.h>

#include <QString>

namespace talvex {

// libcurl, opened at the first network exchange instead of with the program. Linked, it would bring its
// TLS, Kerberos and LDAP libraries into every process at start (about 5 MB resident) although a program
// waiting in the tray needs none of them until the user dictates.
//
// Every function the program calls is looked up by name; the members carry the names without "curl_".
#define TALVEX_CURL_FUNCTIONS(X)                                                                             \
    X(global_init)                                                                                           \
    X(free)                                                                                                  \
    X(easy_init)                                                                                             \
    X(easy_setopt)                                                                                           \
    X(easy_perform)                                                                                          \
    X(easy_getinfo)                                                                                          \
    X(easy_reset)                                                                                            \
    X(easy_cleanup)                                                                                          \
    X(easy_strerror)                                                                                         \
    X(multi_init)                                                                                            \
    X(multi_add_handle)                                                                                      \
    X(multi_remove_handle)                                                                                   \
    X(multi_perform)                                                                                         \
    X(multi_poll)                                                                                            \
    X(multi_wakeup)                                                                                          \
    X(multi_info_read)                                                                                       \
    X(multi_cleanup)                                                                                         \
    X(share_init)                                                                                            \
    X(share_setopt)                                                                                          \
    X(share_cleanup)                                                                                         \
    X(slist_append)                                                                                          \
    X(slist_free_all)                                                                                        \
    X(url)                                                                                                   \
    X(url_set)                                                                                               \
    X(url_get)                                                                                               \
    X(url_cleanup)

struct CurlLibrary {
#define TALVEX_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    TALVEX_CURL_FUNCTIONS(TALVEX_CURL_MEMBER)
#undef TALVEX_CURL_MEMBER

    // The process's libcurl, opened and globally initialised by the first call (any thread); null when it
    // cannot be opened, and then `failure()` says why. Never unloaded.
    static const CurlLibrary* process();
    static QString failure();

    // Opens the library file `fileName` and looks up every function, without initialising it; `why` gets
    // the reason of a failure. Kept apart from `process` so a test can name a library that is not there.
    static bool open(const char* fileName, CurlLibrary& library, QString& why);
};

} // namespace talvex
