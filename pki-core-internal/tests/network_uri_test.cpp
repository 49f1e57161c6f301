// Splitting time-stamp authority and proxy addresses.
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>

#include <string>

#include "Exception.h"
#include "Network.h"

// Each text is split into scheme, host, port and path. A part absent from the text comes back as
// an empty string.
TEST(UriTest, SplitsAddresses) {
    struct Case {
        std::string text;
        const char* scheme;
        const char* host;
        const char* port;
        const char* path;
    };
    // The rows also pin down edge cases: an empty port after ":" is accepted, and a scheme may
    // contain "+".
    const Case cases[] = {
        {"http://tsa.example:8080/tsp", "http", "tsa.example", "8080", "/tsp"},
        {"tsa.example:8080/tsp", "", "tsa.example", "8080", "/tsp"},
        {"tsa.example", "", "tsa.example", "", ""},
        {"http://127.0.0.1", "http", "127.0.0.1", "", ""},
        {"https://tsa.example/a/b", "https", "tsa.example", "", "/a/b"},
        {"http://tsa.example:/x", "http", "tsa.example", "", "/x"},
        {"svn+ssh://h/", "svn+ssh", "h", "", "/"},
        {"proxy:3128", "", "proxy", "3128", ""},
        // What the pattern makes of odd texts; they fail later, at resolution.
        {"http://", "", "http", "", "//"},
        {"http://a:b:c/", "http", "a", "b:c", "/"},
    };
    for (const Case& c : cases) {
        // The constructor does the parsing; the next test shows that it throws BadParamsException
        // when the text does not match.
        const Uri uri(c.text);
        EXPECT_EQ(uri.scheme(), c.scheme) << c.text;
        EXPECT_EQ(uri.host(), c.host) << c.text;
        EXPECT_EQ(uri.port(), c.port) << c.text;
        EXPECT_EQ(uri.path(), c.path) << c.text;
    }
}

TEST(UriTest, RefusesWhatDoesNotMatch) {
    for (const std::string text : {"", "tsa example", "http://tsa/p?q=1", "http://tsa/p#f",
                                   "://tsa", ":80", "http://tsa /"}) {
        try {
            // Only the constructor may throw here; ADD_FAILURE runs when it returns instead.
            Uri uri(text);
            ADD_FAILURE() << "parsed: " << text;
        } catch (const BadParamsException& e) {
            const std::string* comment = boost::get_error_info<tag_comment>(e);
            ASSERT_NE(comment, nullptr);
            EXPECT_EQ(*comment, "Can't parse URI");
        }
    }
}

TEST(UriTest, LongAddressesDoNotExhaustTheStack) {
    // 4 << 20 gives a host of 4 MiB, and the path below is 1 << 20 bytes (1 MiB). Both must parse
    // without the stack running out.
    const std::string host(4 << 20, 'h');
    const Uri uri("http://" + host + ":80/" + std::string(1 << 20, 'p'));
    EXPECT_EQ(uri.host().size(), host.size());
    // A trailing space makes the same long host fail to match, so the refusing path also runs at
    // this length.
    EXPECT_THROW(Uri(host + " "), BadParamsException);
}
