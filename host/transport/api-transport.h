// The Thrift transport of one native-messaging data channel: the processor reads the queued
// payloads one at a time and its replies go out as data messages of the channel.
#pragma once

#include <thrift/transport/TTransport.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class Transport;

class ApiTransport final : public apache::thrift::transport::TTransport {
public:
    // Payloads a channel holds for its processor at most: the extension waits for its answers,
    // so only a peer that floods gets near it (each may hold a parsed 1 MiB frame).
    static constexpr std::size_t kMaxQueued = 32;

    ApiTransport(Transport& owner, int channel);
    ~ApiTransport() override = default;

    // Queues one incoming payload (one Thrift message) for the processor; false, and nothing
    // queued, when kMaxQueued payloads are waiting already.
    bool push(nlohmann::json payload);
    // Marks the channel closed and wakes the reader; later reads that would wait return 0.
    void markClosed();

    // Bytes of the current payload; waits for the next payload when it is used up. 0 once the
    // channel is closed, even with payloads still queued.
    uint32_t read_virt(uint8_t* buffer, uint32_t length) override;
    void write_virt(const uint8_t* data, uint32_t length) override;
    // Sends what the protocol wrote as one data message; returns its size.
    uint32_t writeEnd() override;

private:
    Transport& m_owner;
    const int m_channel;
    std::string m_current;
    uint32_t m_position = 0;
    std::vector<uint8_t> m_outgoing;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<nlohmann::json> m_queue;
    bool m_closed = false;
};
