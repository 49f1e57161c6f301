/*
 * Carries one page object's requests into one plug-in instance through its PluginEntry, and turns
 * the plug-in's status codes and JSON texts into answer messages. create loads the entry and makes
 * the instance with this session as callback context; handle then dispatches call, get and set,
 * and answer frees each returned text with the entry's free. The static callbacks cast the context
 * back to the session and, like answer, go through sendResult and deliver, which add the instance
 * number and replace or drop any message larger than one frame. release ends the instance for
 * good, so a session serves at most one.
 */
#include "plugin-session.h"

#include "frame.h"
#include "logger.h"

#include <utility>

namespace {

// The plug-in's own texts are JSON; anything else is reported, not passed on.
nlohmann::json parsePluginJson(const char* text) {
    // A null text is parsed as empty, which is not JSON, so it throws like any malformed text.
    nlohmann::json value = nlohmann::json::parse(text ? text : "", nullptr, false);
    if (value.is_discarded()) {
        throw std::runtime_error("The plug-in answered with text that is not JSON");
    }
    return value;
}

std::string messageOf(const char* text, const char* fallback) {
    if (!text) {
        return fallback;
    }
    const nlohmann::json value = parsePluginJson(text);
    // A JSON string gives its contents; any other value gives its compact dump, e.g. {"code":3}
    // stays the text {"code":3}.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

nlohmann::json resultDetail(const char* text) {
    const nlohmann::json value = parsePluginJson(text);
    // Results come wrapped so that undefined and a value differ: [] leaves out "value", [5] gives
    // {"value":5}, and [1,2] or a bare 5 throws.
    if (!value.is_array() || value.size() > 1) {
        throw std::runtime_error("The plug-in answered with a result that is not [] or [value]");
    }
    nlohmann::json detail = nlohmann::json::object();
    if (!value.empty()) {
        detail["value"] = value[0];
    }
    return detail;
}

// The one guard of the callbacks the plug-in calls: no exception crosses back into it, each is
// logged with what failed.
template <typename Body>
void guardCallback(const char* what, Body&& body) noexcept {
    // noexcept would terminate the process on an escaping exception; the two catches keep every
    // exception inside.
    try {
        body();
    } catch (const std::exception& e) {
        TVLOG(error) << what << " failed: " << e.what();
    } catch (...) {
        TVLOG(error) << what << " failed";
    }
}

}  // namespace

PluginSession::PluginSession(Loader loader, Send send, Wake wake, uint64_t instance)
    : m_loader(std::move(loader)),
      m_send(std::move(send)),
      m_wake(std::move(wake)),
      m_number(instance) {}

PluginSession::~PluginSession() {
    release();
}

void PluginSession::handle(const Request& request) {
    if (request.kind == RequestKind::create) {
        create(request.name);
        return;
    }
    if (request.kind == RequestKind::release) {
        release();
        return;
    }
    // Call, get and set are refused both before create and after release; m_released chooses which
    // text the page sees.
    if (!m_instance) {
        sendResult(request.id, "refused",
                   {{"message", m_released ? "The plug-in instance was released"
                                           : "No plug-in instance: create one first"}});
        return;
    }
    char* text = nullptr;
    // Starts as TVPLUGIN_ERROR so that a kind reaching no branch is answered as refused.
    int status = TVPLUGIN_ERROR;
    switch (request.kind) {
        case RequestKind::call:
            // The id goes to the plug-in so that a call answered TVPLUGIN_PENDING can be settled
            // later through onSettle with the same id.
            status = m_entry.invoke(m_instance, request.id, request.name.c_str(),
                                    request.json.c_str(), &text);
            break;
        case RequestKind::get:
            status = m_entry.getProperty(m_instance, request.name.c_str(), &text);
            break;
        case RequestKind::set:
            status =
                m_entry.setProperty(m_instance, request.name.c_str(), request.json.c_str(), &text);
            break;
        default:
            break;
    }
    answer(request.id, status, text);
}

void PluginSession::pump() {
    if (m_instance) {
        m_entry.pump(m_instance, 0);
    }
}

void PluginSession::create(const std::string& mime) {
    // One instance per session: a second create, even after release, is answered failed and
    // nothing changes.
    if (m_instance || m_released) {
        deliver({{"type", "failed"}, {"message", "The connection has had its plug-in instance"}});
        return;
    }
    // The page learns what failed; the log also learns why.
    try {
        const std::optional<PluginEntry> entry = m_loader(mime);
        if (!entry) {
            deliver({{"type", "failed"}, {"message", "No plug-in serves this MIME type"}});
            return;
        }
        // Stored first: the free below, and every later call, release and answer go through
        // m_entry.
        m_entry = *entry;
        // this is the callback context, so the session must stay at one address while the instance
        // lives; its copy operations are deleted and no move is declared.
        const tvplugin_callbacks callbacks{this, &PluginSession::onCallFunction,
                                           &PluginSession::onSettle, &PluginSession::onWake,
                                           &PluginSession::onConsole};
        char* error = nullptr;
        m_instance = m_entry.create(mime.c_str(), &callbacks, &error);
        // The reason is read before the error text is freed.
        const std::string why = m_instance ? std::string() : messageOf(error, "Unknown failure");
        m_entry.free(error);
        if (!m_instance) {
            // Thrown into the catch below so that a loader exception, a failed create and a reason
            // that is not JSON all log the detail while the page gets one fixed message.
            throw std::runtime_error("The plug-in made no instance: " + why);
        }
    } catch (const std::exception& e) {
        TVLOG(error) << "No plug-in instance for the page: " << e.what();
        deliver({{"type", "failed"}, {"message", "The plug-in could not be started"}});
        return;
    }
    TVLOG(info) << "Made a plug-in instance for " << mime;
    deliver({{"type", "created"}});
}

void PluginSession::release() {
    if (m_instance) {
        // No callback comes after this returns.
        m_entry.release(m_instance);
        m_instance = nullptr;
        // Makes the release final: a later create fails and later requests are refused with the
        // released text. A second call, as the destructor makes after a release request, does
        // nothing.
        m_released = true;
        TVLOG(info) << "Released the plug-in instance";
    }
}

void PluginSession::answer(uint64_t id, int status, char* text) {
    // Frees the text on every exit, including the pending return and a throw while parsing.
    struct Freed {
        const PluginEntry& entry;
        char* text;
        ~Freed() { entry.free(text); }
    } freed{m_entry, text};
    try {
        switch (status) {
            // Nothing is sent now; the answer comes through onSettle.
            case TVPLUGIN_PENDING:
                return;
            case TVPLUGIN_OK:
                sendResult(id, "resolved", resultDetail(text));
                return;
            case TVPLUGIN_THROWN:
                sendResult(id, "thrown", {{"message", messageOf(text, "Unknown failure")}});
                return;
            case TVPLUGIN_REJECTED:
                sendResult(id, "rejected", {{"message", messageOf(text, "Unknown failure")}});
                return;
            default:
                sendResult(id, "refused",
                           {{"message", messageOf(text, "The plug-in refused the call")}});
                return;
        }
    } catch (const std::exception& e) {
        TVLOG(error) << "Call " << id << ": " << e.what();
        // Text that is not JSON, or a result that is not [] or [value], turns any status into
        // refused, with the error's text as message.
        sendResult(id, "refused", {{"message", e.what()}});
    }
}

void PluginSession::sendResult(uint64_t id, const char* status, const nlohmann::json& detail) {
    nlohmann::json message = detail;
    message["type"] = "result";
    message["id"] = id;
    message["status"] = status;
    deliver(std::move(message));
}

void PluginSession::deliver(nlohmann::json message) {
    constexpr const char* kTooLarge = "The answer is larger than 1 MiB";
    // Instance 0 is the page object without a number, so its messages carry no "instance" field.
    if (m_number != 0) {
        message["instance"] = m_number;
    }
    // A frame over the limit would end the browser's side of the connection: the call it
    // answers is refused instead, and the page hears of an oversized page-function call, which
    // may be the only answer a call in callback form gets.
    if (message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() <=
        kMaxFrameSize) {
        // The size is measured on the compact dump with invalid UTF-8 replaced, so measuring never
        // throws on the plug-in's text.
        m_send(message);
        return;
    }
    const std::string type = message.value("type", "");
    if (type == "result") {
        TVLOG(error) << "The answer to call " << message.at("id").get<uint64_t>()
                     << " is larger than a native-messaging frame: refused";
        // The refusal is small, so this recursive deliver sends it at once; messages other than
        // result and function, such as a console line, are only logged.
        deliver({{"type", "result"},
                 {"id", message.at("id")},
                 {"status", "refused"},
                 {"message", kTooLarge}});
    } else if (type == "function") {
        TVLOG(error) << "Dropped a page-function call larger than a native-messaging frame";
        deliver(
            {{"type", "dropped"}, {"function", message.at("function")}, {"message", kTooLarge}});
    } else {
        TVLOG(error) << "Dropped a " << type << " message larger than a native-messaging frame";
    }
}

void PluginSession::onCallFunction(void* context, uint64_t functionId, const char* argsJson) {
    guardCallback("A page-function call", [&]() {
        auto* const self = static_cast<PluginSession*>(context);
        // Arguments that are not JSON throw into guardCallback, which logs them; the page hears
        // nothing of that call.
        nlohmann::json args = parsePluginJson(argsJson);
        self->deliver({{"type", "function"}, {"function", functionId}, {"args", std::move(args)}});
    });
}

void PluginSession::onSettle(void* context, uint64_t callId, int rejected, const char* json) {
    guardCallback("A settled call", [&]() {
        auto* const self = static_cast<PluginSession*>(context);
        // Only runtime_error, as parsePluginJson throws, becomes a refusal here; any other
        // exception reaches guardCallback and is only logged.
        try {
            if (rejected) {
                self->sendResult(callId, "rejected",
                                 {{"message", messageOf(json, "Unknown failure")}});
            } else {
                self->sendResult(callId, "resolved", resultDetail(json));
            }
        } catch (const std::runtime_error& e) {
            // Text of the plug-in that is not JSON: the call is refused, as at once.
            TVLOG(error) << "Call " << callId << ": " << e.what();
            self->sendResult(callId, "refused", {{"message", e.what()}});
        }
    });
}

void PluginSession::onWake(void* context) {
    // May run on any thread the plug-in calls from; it only asks the browser thread to pump.
    guardCallback("A wake-up", [&]() { static_cast<PluginSession*>(context)->m_wake(); });
}

void PluginSession::onConsole(void* context, const char* level, const char* text) {
    guardCallback("A console line", [&]() {
        // A null level becomes "log" and a null text an empty string, since a std::string cannot
        // be made from a null pointer.
        static_cast<PluginSession*>(context)->deliver(
            {{"type", "console"}, {"level", level ? level : "log"}, {"text", text ? text : ""}});
    });
}
