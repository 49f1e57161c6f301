/*
 * Turns one JSON message from the page into a Request. It checks that the message is an object,
 * picks the kind from "type", reads the optional instance, and then reads the fields that kind
 * needs. The first missing or malformed field throws a ProtocolError whose text names that field
 * but never quotes its value. Arguments and property values are kept as re-serialized JSON text
 * and are not interpreted further.
 */
#include "request.h"

#include <cstring>

#include "tv/json_integer.h"

namespace {

// find is used so that an absent key gives this error rather than a library exception;
// parseRequest has already checked that the message is an object.
const nlohmann::json& field(const nlohmann::json& message, const char* name) {
    const auto found = message.find(name);
    if (found == message.end()) {
        throw ProtocolError(std::string("The request has no \"") + name + "\"");
    }
    return *found;
}

// Names reach the plug-in as C strings: an embedded NUL would cut them short.
std::string nameField(const nlohmann::json& message, const char* name) {
    const nlohmann::json& value = field(message, name);
    if (!value.is_string()) {
        throw ProtocolError(std::string("\"") + name + "\" is not a string");
    }
    const std::string& text = value.get_ref<const std::string&>();
    // An empty name is refused along with an embedded NUL, so every accepted name is non-empty.
    if (text.empty() || text.find('\0') != std::string::npos) {
        throw ProtocolError(std::string("\"") + name + "\" is empty or holds a NUL");
    }
    return text;
}

// Negative numbers, fractions and strings all fail the conversion; with the tests' numbers,
// 9007199254740991 passes and 9007199254740992 exceeds kMaxRequestId.
uint64_t numberField(const nlohmann::json& value, const char* name) {
    uint64_t number = 0;
    try {
        number = tv::jsonInteger<uint64_t>(value);
    } catch (const nlohmann::json::exception&) {
        // The library's message is replaced, so the page's input is never echoed in the error.
        throw ProtocolError(std::string("\"") + name + "\" is not a whole number of at least 0");
    }
    if (number > kMaxRequestId) {
        throw ProtocolError(std::string("\"") + name + "\" is too large");
    }
    return number;
}

uint64_t idField(const nlohmann::json& message) {
    return numberField(field(message, "id"), "id");
}

uint64_t instanceField(const nlohmann::json& message) {
    const auto found = message.find("instance");
    // An absent "instance" and an explicit 0 both give 0, so the two cannot be told apart later.
    return found == message.end() ? 0 : numberField(*found, "instance");
}

RequestKind kindOf(const nlohmann::json& message) {
    static const struct {
        const char* name;
        RequestKind kind;
    } kKinds[] = {{"create", RequestKind::create},
                  {"call", RequestKind::call},
                  {"get", RequestKind::get},
                  {"set", RequestKind::set},
                  {"release", RequestKind::release}};
    const nlohmann::json& type = field(message, "type");
    // A "type" that is not a string falls through to the same error as an unknown name; for
    // example, {"type":1} is refused as "Unknown request type".
    if (type.is_string()) {
        for (const auto& known : kKinds) {
            if (type.get_ref<const std::string&>() == known.name) {
                return known.kind;
            }
        }
    }
    throw ProtocolError("Unknown request type");
}

}  // namespace

Request parseRequest(const nlohmann::json& message) {
    if (!message.is_object()) {
        throw ProtocolError("The request is not a JSON object");
    }
    Request request;
    // The kind is checked before the instance, so a message with a bad type and a bad instance
    // reports the type.
    request.kind = kindOf(message);
    request.instance = instanceField(message);
    switch (request.kind) {
        case RequestKind::create:
            request.name = nameField(message, "mime");
            break;
        case RequestKind::call: {
            request.id = idField(message);
            request.name = nameField(message, "method");
            const auto args = message.find("args");
            if (args == message.end()) {
                // A missing "args" becomes an empty array text, so a call always carries an array.
                request.json = "[]";
            } else if (args->is_array()) {
                // dump re-serializes the array compactly; its elements, objects included, pass
                // through unchanged.
                request.json = args->dump();
            } else {
                throw ProtocolError("\"args\" is not an array");
            }
            break;
        }
        case RequestKind::get:
            request.id = idField(message);
            request.name = nameField(message, "name");
            break;
        case RequestKind::set:
            request.id = idField(message);
            request.name = nameField(message, "name");
            // Any JSON value is accepted here, null included (dumped as "null"); only a missing
            // "value" is refused.
            request.json = field(message, "value").dump();
            break;
        // Release needs nothing beyond the instance, and extra keys are ignored for every kind.
        case RequestKind::release:
            break;
    }
    // Fields the kind does not set keep their defaults, which the tests expect as id 0 and an
    // empty name and json.
    return request;
}
