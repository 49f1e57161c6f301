// A native-messaging host with the real wire (transport, dispatcher, processors, event service,
// log forwarding) and a stub ApiService, so the extension's side can be driven end to end before
// the token and proxy layers exist. Its one stub token is announced by startEventLoop.
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <memory>

#include "api-dispatcher.h"
#include "api-exception.h"
#include "event-service.h"
#include "log/log-lines.h"
#include "logger.h"
#include "log/logging.h"
#include "nm-connection.h"
#include "tv/standard_descriptors.h"

namespace {

class StubToken {
public:
    const std::string& manufacturerId() const { return m_manufacturerId; }
    const std::string& model() const { return m_model; }
    const std::string& serialNumber() const { return m_serialNumber; }

private:
    std::string m_manufacturerId = "Morvik Co.";
    std::string m_model = "ONYX";
    std::string m_serialNumber = "0A1B2C3D";
};

enum class StubTokenState { connected = 0, disconnected = 1 };

struct StubHelper {
    using Token = StubToken;
    using TokenState = StubTokenState;
};

// Counts the waitForEvent calls the event task has taken up, so the extension's side can tell
// that a call is pending before it ends the connection (see connect below).
class EventService final : public EventServiceTemplate<StubHelper> {
public:
    api::EventType::type waitForEvent() override {
        ++m_entered;
        return EventServiceTemplate<StubHelper>::waitForEvent();
    }
    int entered() const { return m_entered; }

private:
    std::atomic<int> m_entered{0};
};

class StubApiService final : public api::ApiServiceIf {
public:
    explicit StubApiService(std::shared_ptr<EventService> events) : m_events(std::move(events)) {}

    void startEventLoop() override {
        if (m_started) {
            throwApiException(api::ErrorCode::general, "Event loop has been already started");
        }
        m_started = true;
        TokenAttachInfo info;
        info.tokenType = 1;
        info.versions[0] = 1;
        info.versions[2] = 2;
        info.versions[3] = 5;
        info.userPinAttemptsMax = 10;
        info.userPinAttemptsLeft = 10;
        info.memoryTotal = 64;
        info.memoryFree = 60;
        logTokenAttach(info);
        m_events->pushTokenEvent(m_token, static_cast<StubTokenState>(7));  // queues nothing
        m_events->pushTokenEvent(m_token, StubTokenState::connected);
    }
    void proxyInfo(api::ProxyInfo& result) override {
        // A library that prints on standard output must not corrupt the frames.
        std::cout << "stray text on standard output" << std::endl;
        result.port = 0;
        result.auth = "";
    }
    void nativeInfo(api::NativeInfo& result) override {
        result.platform = "windows-x86";
        result.version = "6.1.1";
    }
    void queryCerts(std::vector<api::Cert>& result, const std::string& filter) override {
        if (filter == "oversize") {
            // 1 MiB of body is more than a frame may carry once written as base64.
            api::Cert cert;
            cert.guid = "oversize";
            cert.body.assign(1024 * 1024, 'x');
            cert.tags = {api::CertTag::user};
            result.push_back(cert);
            return;
        }
        if (filter == "ill-formed") {
            // Texts from tokens and libraries may hold any bytes: a cut character, a stray one.
            const std::string text = "stub: PIN \xC3 \xFF\xD0\xB9";
            TVLOG(error) << text;
            throw std::runtime_error(text);
        }
        // Any other standard exception reaches the extension as an application exception.
        throw std::runtime_error("stub: no certificates for " + filter);
    }
    void queryTokens(std::vector<api::Token>& result) override {
        if (m_started) {
            api::Token token;
            token.guid = makeTokenGuid(*m_token);
            result.push_back(token);
        }
    }
    void login(const std::string& tokenGuid, const std::string& pin) override {
        if (pin.empty()) {
            throwApiException(api::ErrorCode::wrongPin);
        }
        if (!m_started || tokenGuid != makeTokenGuid(*m_token)) {
            throwApiException(api::ErrorCode::wrongArguments, "Token with such guid is absent");
        }
    }
    // connect("await-wait", n, ...) returns once n waitForEvent calls have been taken up.
    void connect(const std::string& host, int32_t port, const std::string&) override {
        if (host != "await-wait") {
            throwApiException(api::ErrorCode::wrongArguments, "Token with such guid is absent");
        }
        while (m_events->entered() < port) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    std::shared_ptr<EventService> m_events;
    std::shared_ptr<StubToken> m_token = std::make_shared<StubToken>();
    bool m_started = false;
};

}  // namespace

int main() {
    tv_open_standard_descriptors();
    try {
        NmConnection& connection = nmConnection();
        initLogging(LogLevel::info);
        const auto events = std::make_shared<EventService>();
        setEventLogHandler([events](LogLevel level, int64_t ns, std::string_view text) {
            events->pushLogEntry(level, ns, text);
        });
        logSystemInfo();
        {
            ApiDispatcher dispatcher(connection, std::make_shared<StubApiService>(events), events);
            dispatcher.run();
        }
        setEventLogHandler(nullptr);
        return 0;
    } catch (const std::exception& e) {
        setEventLogHandler(nullptr);
        TVLOG(error) << e.what();
        return 1;
    }
}
