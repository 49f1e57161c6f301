// PageSessions: the page objects one tvplugin-host connection serves, one PluginSession each,
// told apart by the requests' instance numbers. The extension gives every object of one plug-in
// type on one page the same connection, so they share one host process with its one crypto
// context. Everything runs on the connection's browser thread, as the sessions do.
#pragma once

#include "plugin-session.h"
#include "request.h"

#include <cstdint>
#include <map>
#include <memory>

class PageSessions {
public:
    PageSessions(PluginSession::Loader loader, PluginSession::Send send, PluginSession::Wake wake);
    PageSessions(const PageSessions&) = delete;
    PageSessions& operator=(const PageSessions&) = delete;

    // Hands the request to its page object's session; "create" starts one for a new number.
    void handle(const Request& request);
    // Runs every instance's queued events.
    void pump();

private:
    PluginSession::Loader m_loader;
    PluginSession::Send m_send;
    PluginSession::Wake m_wake;
    // Destroyed with the connection, which releases the instances still there.
    std::map<uint64_t, std::unique_ptr<PluginSession>> m_sessions;
};
