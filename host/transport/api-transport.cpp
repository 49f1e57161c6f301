// One channel's queue of incoming payloads and buffer of outgoing bytes.
#include "api-transport.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "frame.h"
#include "src/well-formed-utf8.h"
#include "transport.h"

ApiTransport::ApiTransport(Transport& owner, int channel)
    : TTransport(nullptr), m_owner(owner), m_channel(channel) {}

bool ApiTransport::push(nlohmann::json payload) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.size() >= kMaxQueued) {
            return false;
        }
        m_queue.push_back(std::move(payload));
    }
    m_condition.notify_one();
    return true;
}

void ApiTransport::markClosed() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_condition.notify_one();
}

uint32_t ApiTransport::read_virt(uint8_t* buffer, uint32_t length) {
    if (m_position >= m_current.size()) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return m_closed || !m_queue.empty(); });
        if (m_closed) {
            return 0;
        }
        m_current = m_queue.front().dump();
        m_queue.pop_front();
        m_position = 0;
    }
    if (length == 1) {
        *buffer = static_cast<uint8_t>(m_current[m_position++]);
        return 1;
    }
    const auto count =
        std::min<uint32_t>(length, static_cast<uint32_t>(m_current.size()) - m_position);
    std::memcpy(buffer, m_current.data() + m_position, count);
    m_position += count;
    return count;
}

void ApiTransport::write_virt(const uint8_t* data, uint32_t length) {
    m_outgoing.insert(m_outgoing.end(), data, data + length);
}

uint32_t ApiTransport::writeEnd() {
    const auto size = static_cast<uint32_t>(m_outgoing.size());
    std::vector<uint8_t> bytes;
    bytes.swap(m_outgoing);
    // Thrift copies a string's bytes as they are, and handlers and log lines carry texts from
    // tokens and libraries: mended here, for every producer at once, no text can make the
    // message unsendable and end the channel unanswered.
    nlohmann::json message = nlohmann::json::parse(
        wellFormedUtf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
    // A Thrift JSON message: [version, name, type, sequence id, body].
    const bool isMessage = message.is_array() && message.size() == 5;
    const nlohmann::json name = isMessage ? message[1] : nlohmann::json();
    const nlohmann::json sequenceId = isMessage ? message[3] : nlohmann::json();
    try {
        m_owner.send(m_channel, std::move(message));
    } catch (const FrameTooLargeException&) {
        if (!isMessage) {
            throw;
        }
        // The call must still be answered, or the extension waits for ever: an application
        // exception under its name and sequence id, as for any other failure of a handler.
        const std::string text = "The reply of " + std::to_string(size) +
                                 " bytes is larger than a native-messaging frame may be";
        m_owner.send(m_channel,
                     nlohmann::json::array(
                         {1, name, 3, sequenceId, {{"1", {{"str", text}}}, {"2", {{"i32", 0}}}}}));
    }
    return size;
}
