// The C entry of a plug-in library (tvplugin.h) over the framework: the module's factory makes
// the instances, the browser host of each instance is the caller's thread, and the scriptable
// object is reached by name with JSON values. Each exported function is a thin shim inside one
// guard that turns an exception into TVPLUGIN_ERROR with its text.
#include "tvplugin.h"

#include "entry/JsonValue.h"

#include "BrowserHost.h"
#include "Deferred.h"
#include "FactoryBase.h"
#include "JSAPI.h"
#include "PluginCore.h"
#include "ScriptAccess.h"
#include "fb1/JSFunction.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

// The opaque handle the caller holds. The callbacks are copied in by value, so the caller's struct
// need not outlive tvplugin_create. Host, plug-in and root object live until tvplugin_release
// frees the handle.
struct tvplugin_instance {
    tvplugin_callbacks callbacks{};
    FB::BrowserHostPtr host;
    FB::PluginCorePtr plugin;
    FB::JSAPIPtr api;
};

namespace {

// Module start and end follow the first and the last instance.
std::mutex g_moduleMutex;
// Number of live instances, read and written only under g_moduleMutex. initializeModule runs when
// it goes from 0 to 1, and deinitializeModule when it returns to 0.
size_t g_instances = 0;

// Copies with malloc so the caller can hand the text back to tvplugin_free, which uses std::free.
// The size + 1 bytes include the terminating NUL. An allocation failure throws, so the guard
// reports it as an error.
char* copyText(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) {
        throw std::bad_alloc();
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// A null out means the caller wants no text, so nothing is allocated and nothing can leak.
void hand(char** out, const std::string& text) {
    if (out) {
        *out = copyText(text);
    }
}

// The one guard of every entry function.
template <typename Body>
int guarded(char** out, Body&& body) noexcept {
    // Cleared before the body runs, so every path that sets no text leaves null, and
    // tvplugin_free(nullptr) is harmless.
    if (out) {
        *out = nullptr;
    }
    try {
        return body();
    } catch (const std::exception& e) {
        // A nested try, because building or copying the message can throw bad_alloc again, and an
        // exception escaping this noexcept function would terminate the process.
        try {
            hand(out, FB::entry::messageJson(e.what()));
        } catch (...) {
            // No memory left for the text; the status still tells.
        }
    } catch (...) {
        try {
            hand(out, FB::entry::messageJson("Unknown failure"));
        } catch (...) {
        }
    }
    // Reached only after an exception. A successful body returns its own status above.
    return TVPLUGIN_ERROR;
}

// The text argument is simply a required name or method. tvplugin_pump passes "" only to satisfy
// this check. The null test must come first, because the thread test dereferences instance->host.
void checkCall(const tvplugin_instance* instance, const char* text) {
    if (!instance || !text) {
        throw std::invalid_argument("Missing instance or argument");
    }
    // The tests show that a call from any other thread is refused here with status -1, before any
    // plug-in code runs.
    if (!instance->host->isMainThread()) {
        throw std::logic_error("Called outside the instance's browser thread");
    }
}

// The plug-in library's own path: the deliverable's directory holds the PKCS#11 module.
std::string libraryPath() {
    // dladdr on the address of an exported function of this library yields the path of the shared
    // object that holds it. The result is empty when that lookup fails.
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&tvplugin_create), &info) == 0 || !info.dli_fname) {
        return std::string();
    }
    return info.dli_fname;
}

// Turns a page function id from the caller's JSON into a callable page object. The lambda copies
// the callbacks and the id, not the instance pointer. A call serialises its arguments compactly
// (-1) and replaces invalid UTF-8 instead of throwing. With a null call_function the call is
// dropped.
FB::JSObjectPtr pageFunction(tvplugin_instance* instance, uint64_t id) {
    const tvplugin_callbacks callbacks = instance->callbacks;
    return FB1::ScriptFunction::make(instance->host, [callbacks, id](const FB::VariantList& args) {
        if (callbacks.call_function) {
            const std::string json =
                FB::entry::toJson(FB::variant(args))
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            callbacks.call_function(callbacks.context, id, json.c_str());
        }
    });
}

// Arguments must be one JSON array. Each element is converted on its own, so a {"$function":N}
// element becomes a page function. Parse errors throw invalid_argument, which the guard turns into
// -1 with the "Not JSON" text.
FB::VariantList argumentsFrom(tvplugin_instance* instance, const char* argsJson) {
    const nlohmann::json args = FB::entry::parseJson(argsJson);
    if (!args.is_array()) {
        throw std::invalid_argument("Arguments must be a JSON array");
    }
    const auto makeFunction = [instance](uint64_t id) { return pageFunction(instance, id); };
    FB::VariantList out;
    for (const auto& item : args) {
        out.push_back(FB::entry::fromJson(item, instance->host, makeFunction));
    }
    return out;
}

// What a promise that is already settled carries.
int settledNow(const FB::Promise<FB::variant>& promise, char** result) {
    // Relies on the promise being settled already: then() must run its handler before returning,
    // because status and result are captured by reference. The test's "refuse" yields status 3
    // with "refused".
    int status = TVPLUGIN_OK;
    promise.then([&](const FB::variant& value) { hand(result, FB::entry::resultJson(value)); },
                 [&](std::exception_ptr error) {
                     status = TVPLUGIN_REJECTED;
                     hand(result, FB::entry::messageJson(FB::failureText(error)));
                 });
    return status;
}

// Answers a promise that settles later through the settle callback, on the browser thread.
void settleLater(tvplugin_instance* instance, uint64_t callId,
                 const FB::Promise<FB::variant>& promise) {
    // Copies of the callbacks and a shared host keep the continuation independent of the instance,
    // which may be released before the promise settles.
    const tvplugin_callbacks callbacks = instance->callbacks;
    const FB::BrowserHostPtr host = instance->host;
    const auto answer = [callbacks, host, callId](bool rejected, FB::variant value,
                                                  std::string message) {
        // The promise may settle on another thread. Scheduling makes settle reach the caller only
        // inside a pump on the browser thread. Example: "later" with id 42 arrives as "settle 42 0
        // [\"x!\"]".
        host->ScheduleOnMainThread([callbacks, callId, rejected, value, message]() {
            if (!callbacks.settle) {
                return;
            }
            const std::string json =
                rejected ? FB::entry::messageJson(message) : FB::entry::resultJson(value);
            callbacks.settle(callbacks.context, callId, rejected ? 1 : 0, json.c_str());
        });
    };
    // Both outcomes go through answer. A rejection passes an empty variant and the failure text,
    // and arrives with the rejected flag 1.
    promise.then([answer](const FB::variant& value) { answer(false, value, std::string()); },
                 [answer](std::exception_ptr error) {
                     answer(true, FB::variant(), FB::failureText(error));
                 });
}

}  // namespace

extern "C" {

// The guard's status is ignored here. created stays null unless the body reaches its end, and the
// error text goes to *error.
tvplugin_instance* tvplugin_create(const char* mime_type, const tvplugin_callbacks* callbacks,
                                   char** error) {
    tvplugin_instance* created = nullptr;
    guarded(error, [&]() {
        auto instance = std::make_unique<tvplugin_instance>();
        // Without callbacks the value-initialised struct leaves every callback null, so no wake,
        // console, call or settle is made.
        if (callbacks) {
            instance->callbacks = *callbacks;
        }
        const FB::FactoryBasePtr factory = FB::getFactoryInstance();
        {
            // The counter is raised before anything is built, so the rollback below always has a
            // matching decrement.
            std::lock_guard<std::mutex> lock(g_moduleMutex);
            if (g_instances == 0) {
                FB::initializeModule(*factory);
            }
            ++g_instances;
        }
        try {
            instance->host = std::make_shared<FB::BrowserHost>();
            const tvplugin_callbacks copy = instance->callbacks;
            // In the tests, wake fires when a worker thread queues a page-function call, so the
            // caller knows to pump.
            if (copy.wake) {
                instance->host->setWakeHandler([copy]() { copy.wake(copy.context); });
            }
            if (copy.console) {
                // Written from any thread, shown on the browser thread, as the page's console is.
                const std::weak_ptr<FB::BrowserHost> host = instance->host;
                instance->host->setConsoleSink(
                    [copy, host](const std::string& level, const std::string& text) {
                        if (const FB::BrowserHostPtr live = host.lock()) {
                            live->ScheduleOnMainThread([copy, level, text]() {
                                copy.console(copy.context, level.c_str(), text.c_str());
                            });
                        }
                    });
            }
            // A null MIME type is passed as an empty string.
            instance->plugin = factory->createPlugin(mime_type ? mime_type : "");
            if (!instance->plugin) {
                throw std::runtime_error("The plug-in made no instance");
            }
            instance->plugin->SetHost(instance->host);
            instance->plugin->setFSPath(libraryPath());
            instance->api = instance->plugin->getRootJSAPI();
        } catch (...) {
            if (instance->plugin) {
                instance->plugin->shutdown();
            }
            instance->host->shutdown();
            instance.reset();
            std::lock_guard<std::mutex> lock(g_moduleMutex);
            if (--g_instances == 0) {
                FB::deinitializeModule(*factory);
            }
            throw;
        }
        // Ownership passes to the caller only on success.
        created = instance.release();
        return TVPLUGIN_OK;
    });
    return created;
}

// call_id is used only when the answer is pending; it is then given back through settle. A null
// args_json means no arguments.
int tvplugin_invoke(tvplugin_instance* instance, uint64_t call_id, const char* method,
                    const char* args_json, char** result) {
    return guarded(result, [&]() {
        checkCall(instance, method);
        const FB::VariantList args = argumentsFrom(instance, args_json ? args_json : "[]");
        FB::Promise<FB::variant> promise;
        try {
            // An exception from the plug-in's own method gives TVPLUGIN_THROWN with its text. This
            // keeps it apart from the entry's errors (-1). Example: "nope" gives 1 "No such
            // method: nope".
            promise = instance->api->Invoke(method, args);
        } catch (const std::exception& e) {
            hand(result, FB::entry::messageJson(e.what()));
            return static_cast<int>(TVPLUGIN_THROWN);
        }
        // Pending calls return with no text. The answer comes later through settle, during a pump.
        if (promise.isPending()) {
            settleLater(instance, call_id, promise);
            return static_cast<int>(TVPLUGIN_PENDING);
        }
        return settledNow(promise, result);
    });
}

// An unknown name reads as an empty value and comes back as "0 []". A property whose promise is
// still pending is an entry error, because a read has no call id to settle later.
int tvplugin_get_property(tvplugin_instance* instance, const char* name, char** result) {
    return guarded(result, [&]() {
        checkCall(instance, name);
        FB::Promise<FB::variant> promise;
        try {
            promise = instance->api->GetProperty(name);
        } catch (const std::exception& e) {
            hand(result, FB::entry::messageJson(e.what()));
            return static_cast<int>(TVPLUGIN_THROWN);
        }
        if (promise.isPending()) {
            throw std::logic_error("The property is not ready");
        }
        return settledNow(promise, result);
    });
}

// A null value_json means JSON null. Conversion failures happen outside the inner try, so they
// give -1. Only SetProperty's own exceptions give TVPLUGIN_THROWN.
int tvplugin_set_property(tvplugin_instance* instance, const char* name, const char* value_json,
                          char** result) {
    return guarded(result, [&]() {
        checkCall(instance, name);
        const auto makeFunction = [instance](uint64_t id) { return pageFunction(instance, id); };
        const FB::variant value = FB::entry::fromJson(
            FB::entry::parseJson(value_json ? value_json : "null"), instance->host, makeFunction);
        try {
            instance->api->SetProperty(name, value);
        } catch (const std::exception& e) {
            hand(result, FB::entry::messageJson(e.what()));
            return static_cast<int>(TVPLUGIN_THROWN);
        }
        // Success text "[]" has the same form as an empty result.
        hand(result, "[]");
        return static_cast<int>(TVPLUGIN_OK);
    });
}

// Returns what pumpEvents reports, or -1 on any failure, including a call from the wrong thread. A
// negative timeout is clamped to 0, so the pump does not wait.
int tvplugin_pump(tvplugin_instance* instance, int timeout_ms) {
    int ran = -1;
    guarded(nullptr, [&]() {
        checkCall(instance, "");
        const auto wait = std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
        ran = static_cast<int>(instance->host->pumpEvents(wait));
        return TVPLUGIN_OK;
    });
    return ran;
}

// A null handle is a no-op. The unique_ptr frees the instance even if a shutdown throws, and the
// guard swallows that exception.
void tvplugin_release(tvplugin_instance* instance) {
    guarded(nullptr, [&]() {
        if (!instance) {
            return TVPLUGIN_OK;
        }
        std::unique_ptr<tvplugin_instance> owned(instance);
        // The page goes first: its callbacks are not called any more and queued work that reads
        // page objects fails at once. Then the instance waits for that work to finish.
        owned->host->shutdown();
        owned->plugin->shutdown();
        // The root object and the plug-in are dropped before the instance itself and before the
        // count falls, so deinitializeModule runs after the last of them.
        owned->api.reset();
        owned->plugin.reset();
        owned.reset();
        std::lock_guard<std::mutex> lock(g_moduleMutex);
        // Checking for 0 first keeps the unsigned count from wrapping below zero.
        if (g_instances > 0 && --g_instances == 0) {
            FB::deinitializeModule(*FB::getFactoryInstance());
        }
        return TVPLUGIN_OK;
    });
}

// Pairs with the malloc in copyText; freeing null does nothing.
void tvplugin_free(char* text) {
    std::free(text);
}

}  // extern "C"
