/*
 * Loads libcurl at run time and fills a table of function pointers from it. The first call of
 * process() or failure() does the work through loaded(); later calls read the same stored outcome,
 * so a failure is not retried.
 */
#include "services/cloud/CurlLibrary.h"

#include "BuildConfig.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

namespace talvex {

namespace {

struct Loaded {
    CurlLibrary library;
    bool ok = false;
    QString failure;
};

Loaded& loaded() {
    static Loaded instance;
    static std::once_flag once;
    std::call_once(once, [] {
        instance.ok = CurlLibrary::open(buildconfig::curlLibrary, instance.library, instance.failure);
        // Still inside call_once, so no thread gets the table before global initialisation has
        // finished.
        if (instance.ok && instance.library.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            instance.ok = false;
            instance.failure = QStringLiteral("The network library could not be initialised.");
        }
    });
    return instance;
}

} // namespace

bool CurlLibrary::open(const char* fileName, CurlLibrary& library, QString& why) {
    // RTLD_LOCAL: its symbols stay out of the way of every library loaded later.
    void* const handle = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        why =
            QStringLiteral("The network library %1 could not be loaded.").arg(QString::fromLatin1(fileName));
        return false;
    }
    bool complete = true;
    // A missing symbol leaves its pointer null and clears `complete`, but the remaining names are
    // still looked up.
    const auto find = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
        complete = complete && function;
    };
// For easy_init this fills library.easy_init from the symbol "curl_easy_init".
#define TALVEX_CURL_FIND(name) find(library.name, "curl_" #name);
    TALVEX_CURL_FUNCTIONS(TALVEX_CURL_FIND)
#undef TALVEX_CURL_FIND
    if (!complete) {
        // Too old a libcurl: keep it loaded (unloading a library mid-process is never quite safe) but unused.
        why = QStringLiteral("The network library %1 is too old.").arg(QString::fromLatin1(fileName));
        return false;
    }
    return true;
}

const CurlLibrary* CurlLibrary::process() {
    const Loaded& state = loaded();
    // After a failure the table may hold null pointers, so it is withheld.
    return state.ok ? &state.library : nullptr;
}

QString CurlLibrary::failure() {
    return loaded().failure;
}

} // namespace talvex
