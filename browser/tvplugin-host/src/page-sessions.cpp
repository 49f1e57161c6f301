#include "page-sessions.h"

#include <utility>

PageSessions::PageSessions(PluginSession::Loader loader, PluginSession::Send send,
                           PluginSession::Wake wake)
    : m_loader(std::move(loader)), m_send(std::move(send)), m_wake(std::move(wake)) {}

void PageSessions::handle(const Request& request) {
    auto found = m_sessions.find(request.instance);
    if (found == m_sessions.end()) {
        if (request.kind == RequestKind::release) {
            return;
        }
        if (request.kind != RequestKind::create) {
            // A session without an instance answers as the page object would be answered
            // before its "create"; nothing is kept for a number the page never made.
            PluginSession(m_loader, m_send, m_wake, request.instance).handle(request);
            return;
        }
        found = m_sessions
                    .emplace(request.instance, std::make_unique<PluginSession>(
                                                   m_loader, m_send, m_wake, request.instance))
                    .first;
    }
    found->second->handle(request);
}

void PageSessions::pump() {
    for (auto& [number, session] : m_sessions) {
        session->pump();
    }
}
