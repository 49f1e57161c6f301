// Handshake, read loop and serialised writes of the native-messaging transport.
#include "transport.h"

#include <thrift/transport/TTransportException.h>

#include <string>

#include "host-exception.h"
#include "logger.h"
#include "scope-guard.h"
#include "tv/json_integer.h"

using apache::thrift::transport::TTransportException;

namespace {

// The values of every message's "type" member, used for sending and checked on receipt.
enum MessageType { kHandshake = 0, kClose = 1, kData = 2 };

nlohmann::json version(int major, int minor, int patch) {
    return {{"major", major}, {"minor", minor}, {"patch", patch}};
}

// The message's member `key` as an int. Numbers that are not integers of that range (1.5,
// 4294967296) and booleans are framing errors, never converted into another type or channel.
int smallInteger(const nlohmann::json& message, const char* key) {
    // `at` throws the JSON library's exception when the key is missing. A message without "type"
    // or "channel" therefore fails with that exception, not with a RuntimeException.
    const auto& value = message.at(key);
    if (!value.is_number() && !value.is_boolean()) {
        // The JSON library's type error (a string, an object, null).
        return tv::jsonInteger<int>(value);
    }
    // Only numbers and booleans get here. A failed conversion, such as 1.5, true or 4294967296 for
    // an int, becomes a framing error that names the key.
    try {
        return tv::jsonInteger<int>(value);
    } catch (const nlohmann::json::exception&) {
        throw RuntimeException(
            __FILE__, __LINE__,
            std::string("Wrong transport message: \"") + key + "\" is not an integer");
    }
}

// A version the peer sends: each part an int (a fraction or a number beyond int is refused with
// the JSON library's error, never converted).
bool supported(const nlohmann::json& v) {
    // The parts are checked from left to right and stop at the first that fails. Transport version
    // 3.0.0 fails on the major, so its minor and patch are never converted.
    return tv::jsonInteger<int>(v.at("major")) == 2 && tv::jsonInteger<int>(v.at("minor")) >= 0 &&
           tv::jsonInteger<int>(v.at("patch")) >= 0;
}

}  // namespace

// Both channels exist before the handshake starts, with numbers 0 (api) and 1 (event). Each
// channel holds a reference back to this Transport.
Transport::Transport(NmConnection& connection, bool skipVersionCheck)
    : m_connection(connection),
      m_api(std::make_shared<ApiTransport>(*this, 0)),
      m_event(std::make_shared<ApiTransport>(*this, 1)) {
    // The host writes its handshake before reading the peer's, with empty paths and version 2.0.0.
    m_connection.write({{"type", kHandshake},
                        {"transportVersion", version(2, 0, 0)},
                        {"apiVersion", version(2, 0, 0)},
                        {"paths", {{"loginPage", ""}, {"errorPage", ""}}}});
    const auto peer = m_connection.read();
    if (!peer) {
        throw RuntimeException(__FILE__, __LINE__, "Unexpected EOF during handshake");
    }
    // The type is checked before the versions and paths, so a close message sent first is refused
    // here.
    if (smallInteger(*peer, "type") != kHandshake) {
        throw RuntimeException(__FILE__, __LINE__,
                               "Wrong transport message: handshake was expected");
    }
    if (!skipVersionCheck) {
        if (!supported(peer->at("transportVersion"))) {
            throw RuntimeException(__FILE__, __LINE__, "Unsupported transport version");
        }
        if (!supported(peer->at("apiVersion"))) {
            throw RuntimeException(__FILE__, __LINE__, "Unsupported API version");
        }
    }
    // The paths are read even when the version check is skipped. A missing key or a value that is
    // not a string throws the JSON library's exception.
    const auto& paths = peer->at("paths");
    m_loginPage = paths.at("loginPage").get<std::string>();
    m_errorPage = paths.at("errorPage").get<std::string>();
}

void Transport::run() {
    // The guard closes both channels on every exit: end of input, the peer's close, or any
    // exception thrown below.
    const ScopeGuard closing([this] { closeChannels(); });
    for (;;) {
        auto message = m_connection.read();
        if (!message) {
            return;
        }
        const int type = smallInteger(*message, "type");
        if (type == kClose) {
            close();
            return;
        }
        if (type != kData) {
            throw RuntimeException(__FILE__, __LINE__,
                                   "Wrong transport message: unexpected type of message");
        }
        const int channel = smallInteger(*message, "channel");
        // Casting to unsigned turns negative channels into very large values, so this one
        // comparison refuses both -1 and 2.
        if (static_cast<unsigned>(channel) > 1) {
            throw RuntimeException(__FILE__, __LINE__,
                                   "Wrong transport message: wrong data channel");
        }
        auto& target = channel == 1 ? *m_event : *m_api;
        // push fails once the channel already holds kMaxQueued unread payloads. The payload is
        // moved out of the message, which is not used again.
        if (!target.push(std::move(message->at("payload")))) {
            TVLOG(error) << "Channel " << channel << " holds " << ApiTransport::kMaxQueued
                         << " unread messages: the peer floods it";
            throw RuntimeException(__FILE__, __LINE__,
                                   "Wrong transport message: too many unread messages");
        }
    }
}

void Transport::closeChannels() {
    m_api->markClosed();
    m_event->markClosed();
}

void Transport::send(int channel, nlohmann::json payload) {
    // The lock puts all writes in one order and guards m_closed, so no data message can follow the
    // host's close.
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
        throw TTransportException(TTransportException::END_OF_FILE, "");
    }
    m_connection.write({{"type", kData}, {"channel", channel}, {"payload", std::move(payload)}});
}

void Transport::close() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    // m_closed is set only after the write returns. If the write throws, a later close tries to
    // send again.
    if (!m_closed) {
        m_connection.write({{"type", kClose}});
        m_closed = true;
    }
}

// The views refer to this object's strings and are valid only while the Transport lives.
std::pair<std::string_view, std::string_view> Transport::paths() const {
    return {m_loginPage, m_errorPage};
}
