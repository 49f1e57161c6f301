// What the plug-in 1 tests share: a page with its browser host, a plug-in instance and its
// scriptable object over a chosen implementation, page callbacks that note what they receive,
// and a compact text form of page values to compare against.
#pragma once

#include "plugin1/Quorvex.h"
#include "plugin1/QuorvexApiTemplate.h"

#include "BrowserHost.h"
#include "fb1/JSFunction.h"
#include "JSObject.h"
#include "ScriptAccess.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// Page values as text: undefined, null, true, 5, "x", [a,b], {k:v}, object.
inline std::string describe(const FB::variant& value) {
    if (value.empty()) {
        return "undefined";
    }
    if (value.is_null()) {
        return "null";
    }
    if (value.is_of_type<std::string>()) {
        return "\"" + value.cast<std::string>() + "\"";
    }
    if (value.is_of_type<bool>()) {
        return value.cast<bool>() ? "true" : "false";
    }
    if (value.is_of_type<FB::VariantMap>()) {
        std::string out = "{";
        for (const auto& [name, item] : value.cast<FB::VariantMap>()) {
            out += (out.size() > 1 ? "," : "") + name + ":" + describe(item);
        }
        return out + "}";
    }
    if (value.is_of_type<FB::VariantList>() || value.is_of_type<FB::StringList>()) {
        std::string out = "[";
        for (const auto& item : value.convert_cast<FB::VariantList>()) {
            out += (out.size() > 1 ? "," : "") + describe(item);
        }
        return out + "]";
    }
    if (value.is_of_type<FB::JSObjectPtr>() || value.is_of_type<FB::JSAPIPtr>() ||
        value.is_of_type<FB::JSAPIWeakPtr>()) {
        return "object";
    }
    return value.convert_cast<std::string>();
}

template <typename Impl>
class Page {
public:
    using Api = plugin1::QuorvexApiTemplate<Impl>;

    explicit Page(Crypto* crypto = nullptr) {
        plugin->SetHost(host);
        api = std::make_shared<Api>(plugin, host, crypto);
    }

    // A page function that notes "name:[arguments]" when called.
    FB::JSObjectPtr callback(const std::string& name, FB::VariantMap properties = {}) {
        return FB1::ScriptFunction::make(
            host,
            [this, name](const FB::VariantList& args) {
                calls.push_back(name + ":" + describe(FB::variant(args)));
            },
            std::move(properties));
    }

    // Serves the browser thread until `count` callbacks have been called.
    void pumpUntil(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (calls.size() < count && std::chrono::steady_clock::now() < deadline) {
            host->pumpEvents(std::chrono::milliseconds(10));
        }
        ASSERT_GE(calls.size(), count) << "callbacks did not arrive";
    }

    // Lets every queued task finish and runs what they queued for the browser thread.
    void settle() {
        // Queued work may wait for this thread to read page objects: keep serving it.
        while (plugin &&
               (plugin->workerPool().pending() != 0 || plugin->workerPool().active() != 0)) {
            host->pumpEvents(std::chrono::milliseconds(5));
        }
        host->processEvents();
    }

    std::shared_ptr<FB::ScriptCall> invoke(const std::string& method, const FB::VariantList& args) {
        return FB::ScriptCall::invoke(api, method, args);
    }

    FB::BrowserHostPtr host = std::make_shared<FB::BrowserHost>();
    std::shared_ptr<plugin1::Quorvex> plugin = std::make_shared<plugin1::Quorvex>();
    std::shared_ptr<Api> api;
    std::vector<std::string> calls;
};

// How a call ends, the same text in both modes: the result as described, or "code N".
// In callback mode the error callback's text must be the failure's own.
template <typename Impl>
std::string callOutcome(Page<Impl>& page, const std::string& method, FB::VariantList args,
                        bool callbacks) {
    page.calls.clear();
    if (!callbacks) {
        const auto answer = page.invoke(method, args);
        if (answer->state() == FB::ScriptCall::State::thrown) {
            return "code " + answer->message();
        }
        return describe(answer->value());
    }
    args.push_back(page.callback("success"));
    args.push_back(page.callback("error"));
    const auto answer = page.invoke(method, args);
    if (answer->state() == FB::ScriptCall::State::thrown) {
        return "thrown " + answer->message();
    }
    page.pumpUntil(1);
    page.settle();
    if (page.calls.size() != 1) {
        return "calls " + std::to_string(page.calls.size());
    }
    const std::string& heard = page.calls.front();
    if (boost::starts_with(heard, "success:[")) {
        const std::string inner = heard.substr(9, heard.size() - 10);
        return inner.empty() ? "undefined" : inner;
    }
    if (boost::starts_with(heard, "error:[")) {
        return "code " + heard.substr(7, heard.find(',') - 7);
    }
    return heard;
}

// The same call in both modes, which must agree.
template <typename Impl>
std::string bothModes(Page<Impl>& page, const std::string& method, const FB::VariantList& args) {
    const std::string now = callOutcome(page, method, args, false);
    const std::string later = callOutcome(page, method, args, true);
    EXPECT_EQ(now, later) << method << describe(FB::variant(args));
    return now;
}
