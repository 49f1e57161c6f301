// QuorvexApi: the scriptable object a page of npTavinelPlugin uses, one per plug-in instance.
// It registers the properties "version" and "errorCodes", 87 read-only constants and 48
// methods; each method binds its QuorvexImpl entry and hands it to the promise call path
// (callImpl), which runs the work on a worker thread and settles the page's promise with the
// result, with a core error's code as decimal text, or with "Exception::defaultErrorCode()".
#pragma once

#include "Exception.h"
#include "JSAPIAuto.h"
#include "QuorvexImpl.h"
#include "script_error.h"

#include <boost/optional.hpp>

#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

// These forward declarations are enough because this header only names these types through
// pointers, shared_ptr and weak_ptr. Code that calls their members must include the full
// definitions.
class Crypto;
class Quorvex;
class ErrorCodesApi;
namespace FB {
class BrowserHost;
}

// The page gets each method's promise at once and sees a result only when runTask or a rejection
// path settles the deferred. In the catch paths shown here, a failure is rejected with a
// script_error whose text is either a core code such as "11" or kDefaultErrorText.
class QuorvexApi : public FB::JSAPIAuto {
public:
    using ulong = unsigned long;
    using OptString = boost::optional<std::string>;

    // The rejection text of every failure that carries no core error code.
    static constexpr const char* kDefaultErrorText = "Exception::defaultErrorCode()";

    QuorvexApi(const std::shared_ptr<Quorvex>& plugin, const std::shared_ptr<FB::BrowserHost>& host,
               Crypto* crypto);
    ~QuorvexApi() override;

    // The plug-in instance for the length of a task; "The plugin is invalid" once it is gone.
    std::shared_ptr<Quorvex> lockPlugin();

    std::string getVersion() const;
    // A weak reference, so a caller must lock it and gets an empty pointer once the object it
    // names is gone.
    std::weak_ptr<FB::JSAPI> getErrorCodes() const;

    // Each method's R must match the Work<R> of its QuorvexImpl entry, as authenticate's
    // std::string matches authenticateAsync. If one side changes without the other, the Entry<R>
    // that callImpl takes no longer fits.
    FB::Promise<std::string> authenticate(ulong deviceId, const std::string& certHandle,
                                          const std::string& text);
    FB::Promise<void> changePin(ulong deviceId, const OptString& oldPin, const OptString& newPin,
                                const FB::VariantMap& options);
    FB::Promise<std::string> cmsDecrypt(ulong deviceId, const std::string& keyId,
                                        const std::string& cms, const FB::VariantMap& options);
    // cmsEncrypt is one of eight methods bound to QuorvexImpl's staged entries, which have no
    // Async suffix. The others are createPkcs10, createTsRequest, enumerateDevices,
    // generateKeyPair, sign, verify and verifyTsResponse.
    FB::Promise<std::string> cmsEncrypt(ulong deviceId, const std::string& certHandle,
                                        const FB::variant& recipients, const std::string& data,
                                        const FB::VariantMap& options);
    FB::Promise<std::string> createBinaryFile(ulong deviceId, const std::string& name,
                                              const std::string& data, bool isPrivate);
    FB::Promise<std::string> createPkcs10(ulong deviceId, const std::string& keyId,
                                          const FB::VariantList& subject,
                                          const FB::VariantMap& extensions,
                                          const FB::variant& options);
    FB::Promise<std::string> createTsRequest(const std::string& data, ulong dataFormat,
                                             ulong hashType, const FB::VariantMap& options);
    FB::Promise<void> deleteBinaryFile(ulong deviceId, const std::string& name);
    FB::Promise<void> deleteCertificate(ulong deviceId, const std::string& certHandle);
    FB::Promise<void> deleteKeyPair(ulong deviceId, const std::string& keyId);
    FB::Promise<std::string> derive(ulong deviceId, const std::string& keyId,
                                    const std::string& publicKey, const FB::VariantMap& options);
    FB::Promise<std::string> digest(ulong deviceId, ulong hashType, const std::string& data,
                                    const FB::VariantMap& options);
    FB::Promise<FB::StringList> enumerateBinaryFiles(ulong deviceId);
    FB::Promise<FB::StringList> enumerateCertificates(ulong deviceId, ulong category);
    FB::Promise<FB::StringList> enumerateStoreCertificates(const FB::VariantMap& options);
    // The only method whose sole argument is a boost::optional, so the page may call it with no
    // arguments at all.
    FB::Promise<FB::variant> enumerateDevices(const boost::optional<FB::variant>& options);
    FB::Promise<FB::StringList> enumerateKeys(ulong deviceId, const std::string& marker);
    FB::Promise<void> formatToken(ulong deviceId, const FB::VariantMap& options);
    FB::Promise<std::string> generateKeyPair(ulong deviceId, const OptString& paramSet,
                                             const std::string& marker,
                                             const FB::VariantMap& options);
    FB::Promise<std::string> getCertificate(ulong deviceId, const std::string& certHandle);
    FB::Promise<std::string> getStoreCertificate(const std::string& certHandle,
                                                 const FB::VariantMap& options);
    FB::Promise<FB::variant> getCertificateInfo(ulong deviceId, const std::string& certHandle,
                                                ulong info);
    FB::Promise<std::string> getCertLabel(ulong deviceId, const std::string& certHandle);
    FB::Promise<FB::variant> getDeviceInfo(ulong deviceId, ulong info);
    FB::Promise<std::string> getDeviceLabel(ulong deviceId);
    FB::Promise<std::string> getDeviceModel(ulong deviceId);
    FB::Promise<FB::variant> getDeviceType(ulong deviceId);
    FB::Promise<FB::variant> getJournal(ulong deviceId, const std::string& keyId,
                                        const FB::VariantMap& options);
    FB::Promise<std::string> getKeyByCertificate(ulong deviceId, const std::string& certHandle);
    FB::Promise<std::string> getKeyLabel(ulong deviceId, const std::string& keyId);
    FB::Promise<FB::variant> getKeyInfo(ulong deviceId, const std::string& keyId, ulong info);
    FB::Promise<std::string> getPublicKeyValue(ulong deviceId, const std::string& keyId,
                                               const FB::VariantMap& options);
    FB::Promise<FB::variant> getBinaryFileInfo(ulong deviceId, const std::string& name, ulong info);
    FB::Promise<std::string> importCertificate(ulong deviceId, const std::string& certificate,
                                               ulong category);
    FB::Promise<void> login(ulong deviceId, const std::string& pin);
    FB::Promise<void> logout(ulong deviceId);
    FB::Promise<FB::VariantMap> parseCertificate(ulong deviceId, const std::string& certHandle);
    FB::Promise<FB::VariantMap> parseCertificateFromString(const std::string& certificate);
    FB::Promise<std::string> rawSign(ulong deviceId, const std::string& keyId,
                                     const std::string& data, const FB::VariantMap& options);
    FB::Promise<std::string> readBinaryFile(ulong deviceId, const std::string& name);
    FB::Promise<bool> removePin(ulong deviceId);
    FB::Promise<void> savePin(ulong deviceId);
    FB::Promise<void> setCertLabel(ulong deviceId, const std::string& certHandle,
                                   const std::string& label);
    FB::Promise<void> setKeyLabel(ulong deviceId, const std::string& keyId,
                                  const std::string& label);
    FB::Promise<std::string> sign(ulong deviceId, const std::string& certHandle,
                                  const std::string& data, ulong dataFormat,
                                  const FB::VariantMap& options);
    FB::Promise<void> unblockUserPin(ulong deviceId, const std::string& adminPin);
    FB::Promise<bool> verify(ulong deviceId, const std::string& cms, const FB::VariantMap& options);
    FB::Promise<bool> verifyTsResponse(ulong deviceId, const std::string& response,
                                       const std::string& request, ulong dataFormat,
                                       const FB::VariantMap& options);

protected:
    // A callable with no arguments that yields the first-stage promise. Its type equals
    // QuorvexImpl::Work<R>, so a bound QuorvexImpl entry fits directly. R may be void, because
    // std::function<void()> is a valid work type.
    template <typename R>
    using Entry = std::function<FB::Promise<std::function<R()>>()>;

    // The promise call path: calls the entry on this thread, then runs the work function it
    // yields as a task on a worker thread while this thread waits, and settles the returned
    // promise from the task.
    template <typename R>
    FB::Promise<R> callImpl(const Entry<R>& entry);

private:
    // runAsync starts the task and blocks until it ends. runTask is the task body and the only
    // place in this file where the work function is called.
    template <typename R>
    void runAsync(FB::Deferred<R> deferred, const std::function<R()>& work);
    template <typename R>
    void runTask(FB::Deferred<R> deferred, const std::function<R()>& work);

    // callImpl and runAsync capture this pointer in their lambdas, which keeps the API alive while
    // the first stage settles and while the worker thread runs.
    std::shared_ptr<QuorvexApi> selfPtr();
    void registerProperties();
    void registerConstants();
    void registerMethods();

    // A weak pointer, so this API does not keep the plug-in alive. runTask promotes it through
    // lockPlugin for each task.
    std::weak_ptr<Quorvex> m_plugin;
    std::shared_ptr<FB::BrowserHost> m_host;
    std::weak_ptr<FB::BrowserHost> m_weakHost;
    // A shared_ptr is needed because QuorvexImpl derives from enable_shared_from_this, and its
    // shared_from_this works only on an object that a shared_ptr already owns.
    std::shared_ptr<QuorvexImpl> m_impl;
    std::shared_ptr<ErrorCodesApi> m_errorCodes;
};

template <typename R>
FB::Promise<R> QuorvexApi::callImpl(const Entry<R>& entry) {
    // The lambdas below hold copies of this deferred and settle it later. The promise returned at
    // the end is the one the page waits on.
    FB::Deferred<R> deferred;
    // Taken before the entry runs, so the continuation still has a live API even if every other
    // reference is dropped before the first stage settles.
    std::shared_ptr<QuorvexApi> self = selfPtr();
    // The entry runs synchronously on the calling thread. If it throws instead of returning a
    // rejected promise, the exception leaves callImpl uncaught.
    const FB::Promise<std::function<R()>> firstStage = entry();
    // Runs at once when the first stage is already settled, else on the thread that settles it.
    firstStage.then(
        [deferred, self](const std::function<R()>& work) { self->runAsync<R>(deferred, work); },
        [deferred](std::exception_ptr) { deferred.reject(FB::script_error(kDefaultErrorText)); });
    // If the first stage was already settled, runAsync has already waited for the task, so this
    // promise is settled by the time it is returned. Any rejection of the first stage reaches the
    // page as kDefaultErrorText, whatever its error code was.
    return deferred.promise();
}

template <typename R>
void QuorvexApi::runAsync(FB::Deferred<R> deferred, const std::function<R()>& work) {
    try {
        // A second strong reference, captured by the task, so the API outlives the worker thread's
        // use of it.
        std::shared_ptr<QuorvexApi> self = selfPtr();
        // Letting the future go waits for the task: the work runs on a worker thread while this
        // thread blocks, so calls from one thread never overlap.
        auto task = std::async(std::launch::async,
                               [self, deferred, work]() { self->runTask<R>(deferred, work); });
    } catch (const std::exception&) {
        // Reached when std::async cannot start a thread, since it throws std::system_error, or
        // when selfPtr throws. In that case the work never runs.
        deferred.reject(FB::script_error(kDefaultErrorText));
    }
}

template <typename R>
void QuorvexApi::runTask(FB::Deferred<R> deferred, const std::function<R()>& work) {
    try {
        // Held for the whole work call, so the plug-in cannot be destroyed in the middle of a
        // task.
        std::shared_ptr<Quorvex> plugin = lockPlugin();
        // if constexpr picks the branch at compile time. A void work function has no value, so
        // resolve() is called with no argument.
        if constexpr (std::is_void_v<R>) {
            work();
            deferred.resolve();
        } else {
            deferred.resolve(work());
        }
        // Only reached on success. On a throw, this local is destroyed during unwinding before any
        // catch block runs.
        plugin.reset();
    } catch (const Exception& e) {
        std::ostringstream code;
        // The code becomes decimal text: an InternalErrorException returns 11, so the page's
        // promise rejects with "11".
        code << e.errorCode();
        deferred.reject(FB::script_error(code.str()));
    } catch (const std::exception&) {
        // Any other std::exception rejects with the default text. Exceptions that do not derive
        // from std::exception are not caught here.
        deferred.reject(FB::script_error(kDefaultErrorText));
    }
}
