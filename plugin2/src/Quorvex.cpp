#include "Quorvex.h"

#include "QuorvexApi.h"

Quorvex::Quorvex() : m_pool(1) {}

Quorvex::~Quorvex() {
    releaseRootJSAPI();
    // The pool goes next: its queued tasks run and its thread is joined.
}

bool Quorvex::HandleEvent(const FB::PluginEvent&) {
    return false;
}

void Quorvex::shutdown() {
    m_pool.wait(0);
}

FB::JSAPIPtr Quorvex::createJSAPI() {
    // No process crypto context exists yet; the implementation object answers every operation
    // with the internal error until it does.
    Crypto* const crypto = nullptr;
    const auto self = std::static_pointer_cast<Quorvex>(shared_from_this());
    return std::make_shared<QuorvexApi>(self, getHost(), crypto);
}

bool Quorvex::isWindowless() {
    return true;
}
