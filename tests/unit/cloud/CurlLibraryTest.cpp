// libcurl is opened by name at the first exchange: the linker no longer checks that every function the
// program calls exists, so these tests do.
#include "services/cloud/CurlLibrary.h"

#include "BuildConfig.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

TEST(CurlLibrary, TheLibraryTheProgramWasBuiltAgainstHasEveryFunctionItCalls) {
    CurlLibrary library;
    QString why;
    ASSERT_TRUE(CurlLibrary::open(buildconfig::curlLibrary, library, why)) << why.toStdString();
#define TALVEX_CURL_EXPECT(name) EXPECT_NE(library.name, nullptr) << "curl_" #name;
    TALVEX_CURL_FUNCTIONS(TALVEX_CURL_EXPECT)
#undef TALVEX_CURL_EXPECT
    ASSERT_NE(CurlLibrary::process(), nullptr) << CurlLibrary::failure().toStdString();
    EXPECT_TRUE(CurlLibrary::failure().isEmpty());
}

TEST(CurlLibrary, ALibraryThatCannotServeSaysWhich) {
    struct Case {
        const char* fileName;
        const char* message;
    };
    for (const Case& row : {
             Case{"libcurl-not-installed.so.4",
                  "The network library libcurl-not-installed.so.4 could not be loaded."},
             // Loads, but has none of the functions (an unrelated or far too old library under the name).
             Case{"libz.so.1", "The network library libz.so.1 is too old."},
         }) {
        CurlLibrary library;
        QString why;
        EXPECT_FALSE(CurlLibrary::open(row.fileName, library, why)) << row.fileName;
        EXPECT_EQ(why.toStdString(), row.message);
    }
}

} // namespace
} // namespace talvex
