// A request of a page connection to tvplugin-host, and the check that turns a native-messaging
// frame's value into one. The extension sends one JSON object per frame:
//   {"type":"create","mime":M}            make a plug-in instance for MIME type M
//   {"type":"call","id":N,"method":S,"args":[...]}   call a method of its scriptable object
//   {"type":"get","id":N,"name":S}        read a property
//   {"type":"set","id":N,"name":S,"value":V}         write a property
//   {"type":"release"}                    the page object goes away
// Each may carry "instance":I, the page object's number within the connection (0 when absent).
// Used by the reader thread of the host and by its fuzzer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

enum class RequestKind { create, call, get, set, release };

struct Request {
    RequestKind kind = RequestKind::release;
    // The page object the request is for.
    uint64_t instance = 0;
    // The call's id, echoed in its answer (call, get, set).
    uint64_t id = 0;
    // create: the MIME type; call: the method; get, set: the property.
    std::string name;
    // call: the arguments as a JSON array; set: the value; both as JSON text.
    std::string json;
};

// A message that breaks the protocol. Its text names the fault, never a value of the message.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ids and instance numbers stay exact as page numbers.
constexpr uint64_t kMaxRequestId = (uint64_t(1) << 53) - 1;

// Checks one message and takes it apart; ProtocolError when it is not a request.
Request parseRequest(const nlohmann::json& message);
