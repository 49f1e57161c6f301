// PluginSession: one page object of a tvplugin-host connection, holding its one plug-in
// instance. It carries out the page's requests on the instance and sends the answers:
//   {"type":"created"} or {"type":"failed","message":T}               to create
//   {"type":"result","id":N,"status":"resolved"[,"value":V]}           a result (none: undefined)
//   {"type":"result","id":N,"status":"rejected","message":T}           a rejected promise
//   {"type":"result","id":N,"status":"thrown","message":T}             the call threw at once
//   {"type":"result","id":N,"status":"refused","message":T}            not carried out
//   {"type":"function","function":F,"args":[...]}                      the plug-in calls the
//                                                                      page function F
//   {"type":"dropped","function":F,"message":T}                        that call did not fit
//                                                                      in a frame
//   {"type":"console","level":L,"text":T}                              a line for the page's
//                                                                      script console
// A session of a page object numbered I (not 0) puts "instance":I into each of them. Answers
// carry the ids of their calls: a call settled later (plug-in 1's callback form) answers after
// requests that came after it.
// Everything but the wake function runs on the thread that made the session, which is the
// instance's browser thread.
#pragma once

#include "plugin-library.h"
#include "request.h"

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class PluginSession {
public:
    // The entry of the library serving a MIME type; nothing when no library serves it. Throws
    // std::exception when the library cannot be loaded.
    using Loader = std::function<std::optional<PluginEntry>(const std::string& mime)>;
    // Writes one message to the page.
    using Send = std::function<void(const nlohmann::json& message)>;
    // Called from any thread when the instance has events to pump; must not call back.
    using Wake = std::function<void()>;

    // instance: the page object's number, put into every message sent.
    PluginSession(Loader loader, Send send, Wake wake, uint64_t instance = 0);
    ~PluginSession();
    PluginSession(const PluginSession&) = delete;
    PluginSession& operator=(const PluginSession&) = delete;

    void handle(const Request& request);
    // Runs the instance's queued events: settled promises and page-function calls are sent.
    void pump();

private:
    void create(const std::string& mime);
    void release();
    // Sends the answer to call `id` from the entry's status and text (the text is freed).
    void answer(uint64_t id, int status, char* text);
    void sendResult(uint64_t id, const char* status, const nlohmann::json& detail);
    void deliver(nlohmann::json message);

    static void onCallFunction(void* context, uint64_t functionId, const char* argsJson);
    static void onSettle(void* context, uint64_t callId, int rejected, const char* json);
    static void onWake(void* context);
    static void onConsole(void* context, const char* level, const char* text);

    Loader m_loader;
    Send m_send;
    Wake m_wake;
    uint64_t m_number;
    PluginEntry m_entry;
    tvplugin_instance* m_instance = nullptr;
    bool m_released = false;
};
