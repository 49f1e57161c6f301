// A scriptable object for the framework's tests: each method hands back its converted arguments,
// so a test sees what the method wrapper made of the page's values.
#pragma once

#include "BrowserHost.h"
#include "JSAPIAuto.h"
#include "MethodWrapper.h"

#include <boost/optional.hpp>

class Probe : public FB::JSAPIAuto {
public:
    explicit Probe(FB::BrowserHostPtr host) : m_host(std::move(host)) {
        registerMethod("toBool", FB::make_method(this, &Probe::toBool));
        registerMethod("toInt", FB::make_method(this, &Probe::toInt));
        registerMethod("toUlong", FB::make_method(this, &Probe::toUlong));
        registerMethod("toLongLong", FB::make_method(this, &Probe::toLongLong));
        registerMethod("toDouble", FB::make_method(this, &Probe::toDouble));
        registerMethod("toText", FB::make_method(this, &Probe::toText));
        registerMethod("toStrings", FB::make_method(this, &Probe::toStrings));
        registerMethod("shape", FB::make_method(this, &Probe::shape));
        registerMethod("later", FB::make_method(this, &Probe::later));
        registerMethod("nothing", FB::make_method(this, &Probe::nothing));
        registerAttribute("FIXED", 7, true);
        registerAttribute("loose", 1, false);
    }

    bool toBool(bool v) { return v; }
    int toInt(int v) { return v; }
    unsigned long toUlong(unsigned long v) { return v; }
    long long toLongLong(long long v) { return v; }
    double toDouble(double v) { return v; }
    std::string toText(const std::string& v) { return v; }
    FB::StringList toStrings(const FB::StringList& v) { return v; }

    // (ulong, opt string, map): a description of what arrived.
    std::string shape(unsigned long id, const boost::optional<std::string>& text,
                      const FB::VariantMap& options) {
        std::string out = std::to_string(id) + "|" + (text ? *text : std::string("none")) + "|";
        for (const auto& [name, value] : options) {
            out += name + "=" + value.convert_cast<std::string>() + ";";
        }
        return out;
    }

    // Resolves on the browser thread, at the next turn of the event queue.
    FB::Promise<std::string> later(const std::string& v) {
        FB::Deferred<std::string> deferred;
        m_host->ScheduleOnMainThread([deferred, v]() { deferred.resolve(v + "!"); });
        return deferred.promise();
    }

    void nothing() {}

private:
    FB::BrowserHostPtr m_host;
};
