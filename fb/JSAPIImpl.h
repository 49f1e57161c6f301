// FB::JSAPIImpl: what every scriptable object of the framework shares beyond the interface: its
// description text (what "toString" and "value" give the page) and its validity flag ("valid").
#pragma once

#include "JSAPI.h"

#include <atomic>

namespace FB {

class JSAPIImpl : public JSAPI {
public:
    explicit JSAPIImpl(std::string description) : m_description(std::move(description)) {}

    virtual std::string ToString() const { return m_description; }
    bool isValid() const { return m_valid; }
    // The object no longer serves its page (its plug-in went away).
    void invalidate() { m_valid = false; }

private:
    const std::string m_description;
    std::atomic<bool> m_valid{true};
};

}  // namespace FB
