// The requests the host accepts, and the messages it refuses before they reach a plug-in.
#include "request.h"

#include <gtest/gtest.h>

namespace {

// For kinds that do not set them, id stays 0 and name and json stay empty; non-ASCII text and
// nested objects in "args" survive the dump unchanged.
TEST(ParseRequest, AcceptedMessages) {
    const struct {
        const char* message;
        RequestKind kind;
        uint64_t id;
        const char* name;
        const char* json;
    } cases[] = {
        {R"({"type":"create","mime":"application/x-tavinel-plugin"})", RequestKind::create, 0,
         "application/x-tavinel-plugin", ""},
        {R"({"type":"call","id":7,"method":"login","args":[1,"Жx",{"$function":2}]})",
         RequestKind::call, 7, "login", R"([1,"Жx",{"$function":2}])"},
        {R"({"type":"call","id":0,"method":"enumerateDevices"})", RequestKind::call, 0,
         "enumerateDevices", "[]"},
        {R"({"type":"get","id":9007199254740991,"name":"version"})", RequestKind::get,
         9007199254740991u, "version", ""},
        {R"({"type":"set","id":3,"name":"version","value":null})", RequestKind::set, 3, "version",
         "null"},
        {R"({"type":"set","id":3,"name":"x","value":{"a":[1.5]}})", RequestKind::set, 3, "x",
         R"({"a":[1.5]})"},
        {R"({"type":"release","extra":1})", RequestKind::release, 0, "", ""},
    };
    // SCOPED_TRACE adds the message to any failing expectation, so the failing case can be
    // identified within the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Request request = parseRequest(nlohmann::json::parse(c.message));
        // None of these messages carries "instance", so each one must come out with instance 0.
        EXPECT_EQ(request.instance, 0u);
        EXPECT_EQ(request.kind, c.kind);
        EXPECT_EQ(request.id, c.id);
        EXPECT_EQ(request.name, c.name);
        EXPECT_EQ(request.json, c.json);
    }
}

// Covers a present instance read as given, the largest accepted value (9007199254740991), and an
// explicit 0.
TEST(ParseRequest, TheInstanceTheRequestIsFor) {
    const struct {
        const char* message;
        uint64_t instance;
    } cases[] = {
        {R"({"type":"create","mime":"a/b","instance":1})", 1},
        {R"({"type":"call","id":1,"method":"m","instance":9007199254740991})", 9007199254740991u},
        {R"({"type":"release","instance":0})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(parseRequest(nlohmann::json::parse(c.message)).instance, c.instance);
    }
}

// Each case pairs a message with the exact text it must be refused with. The order of checks in
// parseRequest decides which text appears. For example, {"type":"invoke","id":1} fails on its type
// before its fields are read, and {"type":"release","instance":-1} fails on the instance.
TEST(ParseRequest, RefusedMessages) {
    const struct {
        const char* message;
        const char* why;
    } cases[] = {
        {R"([])", "The request is not a JSON object"},
        {R"("call")", "The request is not a JSON object"},
        {R"({})", "The request has no \"type\""},
        {R"({"type":"invoke","id":1})", "Unknown request type"},
        {R"({"type":1})", "Unknown request type"},
        {R"({"type":"create"})", "The request has no \"mime\""},
        {R"({"type":"create","mime":""})", "\"mime\" is empty or holds a NUL"},
        {R"({"type":"call","method":"login"})", "The request has no \"id\""},
        {R"({"type":"call","id":-1,"method":"login"})",
         "\"id\" is not a whole number of at least 0"},
        {R"({"type":"call","id":1.5,"method":"login"})",
         "\"id\" is not a whole number of at least 0"},
        {R"({"type":"call","id":"1","method":"login"})",
         "\"id\" is not a whole number of at least 0"},
        {R"({"type":"call","id":9007199254740992,"method":"login"})", "\"id\" is too large"},
        {R"({"type":"call","id":1,"method":"log\u0000in"})", "\"method\" is empty or holds a NUL"},
        {R"({"type":"call","id":1,"method":["login"]})", "\"method\" is not a string"},
        {R"({"type":"call","id":1,"method":"login","args":{"0":1}})", "\"args\" is not an array"},
        {R"({"type":"get","id":1})", "The request has no \"name\""},
        {R"({"type":"set","id":1,"name":"version"})", "The request has no \"value\""},
        {R"({"type":"release","instance":-1})", "\"instance\" is not a whole number of at least 0"},
        {R"({"type":"get","id":1,"name":"x","instance":"2"})",
         "\"instance\" is not a whole number of at least 0"},
        {R"({"type":"create","mime":"a/b","instance":9007199254740992})",
         "\"instance\" is too large"},
    };
    // The texts are compared exactly, so any change to a message in request.cpp must be matched
    // here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            parseRequest(nlohmann::json::parse(c.message));
            // Reached only if parsing returned normally; a throw of any type other than
            // ProtocolError escapes the catch and fails the test as an uncaught exception.
            ADD_FAILURE() << "accepted";
        } catch (const ProtocolError& e) {
            EXPECT_STREQ(e.what(), c.why);
        }
    }
}

}  // namespace
