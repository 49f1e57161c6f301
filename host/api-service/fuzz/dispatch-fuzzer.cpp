// Fuzzes the Thrift JSON payloads of both channels through the real dispatcher (transport,
// channel transports, generated processors, event service) with a stub ApiService. Input: one
// payload a line, "1 " before a line sends it on the event channel; lines that are not JSON are
// left out, as the extension can only send JSON values. Every answer must come on the channel of
// its request, with that request's sequence id, in the order the channel's requests were sent.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "api-dispatcher.h"
#include "api-exception.h"
#include "event-service.h"
#include "log/logging.h"
#include "nm-connection.h"

namespace {

using nlohmann::json;

struct StubToken {
    std::string manufacturerId() const { return "Morvik Co."; }
    std::string model() const { return "ONYX"; }
    std::string serialNumber() const { return "0A1B2C3D"; }
};

enum class StubTokenState { connected = 0, disconnected = 1 };

struct StubHelper {
    using Token = StubToken;
    using TokenState = StubTokenState;
};

using StubEvents = EventServiceTemplate<StubHelper>;

class StubApiService final : public api::ApiServiceIf {
public:
    explicit StubApiService(std::shared_ptr<StubEvents> events) : m_events(std::move(events)) {}

    void startEventLoop() override {
        m_events->pushTokenEvent(m_token, StubTokenState::connected);
        m_events->pushLogEntry(LogLevel::info, 1, "started");
    }
    void proxyInfo(api::ProxyInfo& result) override {
        result.port = 1;
        result.auth = "stub";
    }
    void nativeInfo(api::NativeInfo& result) override {
        result.platform = "linux-x86_64";
        result.version = "6.1.1";
    }
    void queryCerts(std::vector<api::Cert>& result, const std::string& filter) override {
        if (filter.empty()) {
            throw std::runtime_error("stub: no filter");
        }
        api::Cert cert;
        cert.guid = filter;
        cert.body = filter;
        cert.tags = {api::CertTag::type(filter.size() % 2)};
        result.push_back(cert);
    }
    void queryTokens(std::vector<api::Token>& result) override {
        api::Token token;
        token.guid = makeTokenGuid(*m_token);
        result.push_back(token);
    }
    void login(const std::string& tokenGuid, const std::string& pin) override {
        if (pin.empty()) {
            throwApiException(api::ErrorCode::wrongPin);
        }
        if (tokenGuid != makeTokenGuid(*m_token)) {
            throwApiException(api::ErrorCode::wrongArguments, "Token with such guid is absent");
        }
    }
    void connect(const std::string& host, int32_t port, const std::string& certGuid) override {
        throwApiException(api::ErrorCode::wrongArguments, host + ":" + std::to_string(port));
    }

private:
    std::shared_ptr<StubEvents> m_events;
    std::shared_ptr<StubToken> m_token = std::make_shared<StubToken>();
};

// The extension's side: hands out the handshake and the data messages, then ends the input once
// every request is answered or the host has been quiet for a moment (a processor that met bad
// input ends without an answer). Checks every message the host sends.
class ScriptedConnection final : public NmConnection {
public:
    explicit ScriptedConnection(std::deque<json> input) : m_input(std::move(input)) {
        for (const auto& message : m_input) {
            if (message.value("type", -1) != 2) {
                continue;
            }
            ++m_requests;
            const json& payload = message["payload"];
            m_sequenceIds[message["channel"].get<int>()].push_back(
                payload.is_array() && payload.size() > 3 ? payload[3] : json());
        }
    }

    std::optional<json> read() override {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_input.empty()) {
            json next = std::move(m_input.front());
            m_input.pop_front();
            return next;
        }
        for (;;) {
            const auto seen = m_writes;
            if (m_answers >= m_requests ||
                !m_condition.wait_for(lock, std::chrono::milliseconds(2),
                                      [&] { return m_writes != seen; })) {
                return std::nullopt;
            }
        }
    }

    void write(const json& value) override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!value.is_object() || !value.contains("type")) {
            std::abort();
        }
        // What the host sends must survive the frame writer: compact UTF-8 JSON.
        (void)value.dump();
        ++m_writes;
        if (value["type"] == 2) {
            ++m_answers;
            checkAnswer(value);
        }
        m_condition.notify_all();
    }

private:
    // The answer's sequence id is that of a request of its channel not passed over yet: a
    // channel's processor answers its requests in turn, leaving out only those it cannot read.
    void checkAnswer(const json& answer) {
        const json channel = answer.value("channel", json());
        const json payload = answer.value("payload", json());
        if (channel != 0 && channel != 1) {
            std::abort();
        }
        std::deque<json>& asked = m_sequenceIds[channel.get<int>()];
        const json sequenceId = payload.is_array() && payload.size() == 5 ? payload[3] : json();
        while (!asked.empty() && asked.front() != sequenceId) {
            asked.pop_front();
        }
        if (asked.empty()) {
            std::fprintf(stderr, "an answer on channel %s that no request there asked for: %s\n",
                         channel.dump().c_str(), payload.dump().c_str());
            std::abort();
        }
        asked.pop_front();
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<json> m_input;
    std::deque<json> m_sequenceIds[2];
    size_t m_requests = 0;
    size_t m_answers = 0;
    size_t m_writes = 0;
};

std::deque<json> messagesOf(const std::string& input) {
    std::deque<json> messages;
    messages.push_back({{"type", 0},
                        {"transportVersion", {{"major", 2}, {"minor", 0}, {"patch", 0}}},
                        {"apiVersion", {{"major", 2}, {"minor", 0}, {"patch", 0}}},
                        {"paths", {{"loginPage", "login.html"}, {"errorPage", "error.html"}}}});
    std::istringstream lines(input);
    std::string line;
    while (std::getline(lines, line)) {
        int channel = 0;
        if (line.rfind("1 ", 0) == 0) {
            channel = 1;
            line.erase(0, 2);
        }
        json payload = json::parse(line, nullptr, false);
        if (payload.is_discarded()) {
            continue;
        }
        messages.push_back({{"type", 2}, {"channel", channel}, {"payload", std::move(payload)}});
    }
    return messages;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initLogging(LogLevel::fatal);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ScriptedConnection connection(
        messagesOf(std::string(reinterpret_cast<const char*>(data), size)));
    const auto events = std::make_shared<StubEvents>();
    try {
        ApiDispatcher dispatcher(connection, std::make_shared<StubApiService>(events), events);
        dispatcher.run();
    } catch (const std::exception&) {
    }
    return 0;
}
