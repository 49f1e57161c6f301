// QuorvexImpl: the implementation object behind the page's scriptable object, one entry per page
// method. Each entry returns a promise of the work function that QuorvexApi runs on a worker
// thread; the work function reads the options, makes one QuorvexCore call and converts its
// result.
#pragma once

#include "CertFields.h"
#include "Deferred.h"
#include "QuorvexCore.h"
#include "variant.h"

#include <boost/optional.hpp>

#include <functional>
#include <memory>
#include <string>

class Crypto;
namespace FB {
class BrowserHost;
}

// The entries run on the calling thread inside QuorvexApi::callImpl. The bodies marked worker
// thread run inside the task that QuorvexApi::runAsync starts. shared_from_this works only once a
// shared_ptr owns the object, so it must be created through one.
class QuorvexImpl : public std::enable_shared_from_this<QuorvexImpl> {
public:
    // The promise's value is the function to run later, not the result. Void work is allowed as
    // std::function<void()>, and this is the same type QuorvexApi::Entry<R> yields, so the two
    // must stay in step.
    template <typename R>
    using Work = FB::Promise<std::function<R()>>;
    using ulong = unsigned long;
    using OptString = boost::optional<std::string>;

    // host is taken by non-const reference and kept as a reference in m_host. The weak_ptr passed
    // in must therefore outlive this object, and a temporary cannot bind to it.
    QuorvexImpl(Crypto* crypto, std::weak_ptr<FB::BrowserHost>& host);
    // Copying is disabled. A copy would share m_crypto and the referenced weak_ptr while holding a
    // second QuorvexCore.
    QuorvexImpl(const QuorvexImpl&) = delete;
    QuorvexImpl& operator=(const QuorvexImpl&) = delete;

    // Simple entries.
    Work<std::string> authenticateAsync(ulong deviceId, const std::string& certHandle,
                                        const std::string& text);
    // Both PINs are optional, so the page may omit either. The changePin body below names them
    // firstPin and secondPin.
    Work<void> changePinAsync(ulong deviceId, const OptString& oldPin, const OptString& newPin,
                              const FB::VariantMap& options);
    Work<std::string> cmsDecryptAsync(ulong deviceId, const std::string& keyId,
                                      const std::string& cms, const FB::VariantMap& options);
    Work<std::string> createBinaryFileAsync(ulong deviceId, const std::string& name,
                                            const std::string& data, bool isPrivate);
    Work<void> deleteBinaryFileAsync(ulong deviceId, const std::string& name);
    Work<void> deleteCertificateAsync(ulong deviceId, const std::string& certHandle);
    Work<void> deleteKeyPairAsync(ulong deviceId, const std::string& keyId);
    Work<std::string> deriveAsync(ulong deviceId, const std::string& keyId,
                                  const std::string& publicKey, const FB::VariantMap& options);
    Work<std::string> digestAsync(ulong deviceId, ulong hashType, const std::string& data,
                                  const FB::VariantMap& options);
    Work<FB::StringList> enumerateBinaryFilesAsync(ulong deviceId);
    // category is a bare ulong that is passed on to the core unchanged as far as this header
    // shows. importCertificateAsync takes the same kind of argument.
    Work<FB::StringList> enumerateCertificatesAsync(ulong deviceId, ulong category);
    Work<FB::StringList> enumerateStoreCertificatesAsync(const FB::VariantMap& options);
    Work<FB::StringList> enumerateKeysAsync(ulong deviceId, const std::string& marker);
    Work<void> formatTokenAsync(ulong deviceId, const FB::VariantMap& options);
    Work<std::string> getCertificateAsync(ulong deviceId, const std::string& certHandle);
    Work<std::string> getStoreCertificateAsync(const std::string& certHandle,
                                               const FB::VariantMap& options);
    Work<FB::variant> getCertificateInfoAsync(ulong deviceId, const std::string& certHandle,
                                              ulong info);
    Work<std::string> getCertLabelAsync(ulong deviceId, const std::string& certHandle);
    Work<FB::variant> getDeviceInfoAsync(ulong deviceId, ulong info);
    Work<std::string> getDeviceLabelAsync(ulong deviceId);
    Work<std::string> getDeviceModelAsync(ulong deviceId);
    Work<FB::variant> getDeviceTypeAsync(ulong deviceId);
    Work<FB::variant> getJournalAsync(ulong deviceId, const std::string& keyId,
                                      const FB::VariantMap& options);
    Work<std::string> getKeyByCertificateAsync(ulong deviceId, const std::string& certHandle);
    Work<std::string> getKeyLabelAsync(ulong deviceId, const std::string& keyId);
    Work<FB::variant> getKeyInfoAsync(ulong deviceId, const std::string& keyId, ulong info);
    Work<std::string> getPublicKeyValueAsync(ulong deviceId, const std::string& keyId,
                                             const FB::VariantMap& options);
    Work<FB::variant> getBinaryFileInfoAsync(ulong deviceId, const std::string& name, ulong info);
    Work<std::string> importCertificateAsync(ulong deviceId, const std::string& certificate,
                                             ulong category);
    Work<void> loginAsync(ulong deviceId, const std::string& pin);
    Work<void> logoutAsync(ulong deviceId);
    Work<FB::VariantMap> parseCertificateAsync(ulong deviceId, const std::string& certHandle);
    Work<FB::VariantMap> parseCertificateFromStringAsync(const std::string& certificate);
    Work<std::string> rawSignAsync(ulong deviceId, const std::string& keyId,
                                   const std::string& data, const FB::VariantMap& options);
    Work<std::string> readBinaryFileAsync(ulong deviceId, const std::string& name);
    // One of three entries with a result of type bool, alongside verify and verifyTsResponse.
    Work<bool> removePinAsync(ulong deviceId);
    Work<void> savePinAsync(ulong deviceId);
    Work<void> setCertLabelAsync(ulong deviceId, const std::string& certHandle,
                                 const std::string& label);
    Work<void> setKeyLabelAsync(ulong deviceId, const std::string& keyId, const std::string& label);
    Work<void> unblockUserPinAsync(ulong deviceId, const std::string& adminPin);

    // Staged entries.
    Work<std::string> cmsEncrypt(ulong deviceId, const std::string& certHandle,
                                 const FB::variant& recipients, const std::string& data,
                                 const FB::VariantMap& options);
    // subject is a list and extensions a map, while options is an FB::variant rather than the
    // VariantMap most entries take.
    Work<std::string> createPkcs10(ulong deviceId, const std::string& keyId,
                                   const FB::VariantList& subject, const FB::VariantMap& extensions,
                                   const FB::variant& options);
    Work<std::string> createTsRequest(const std::string& data, ulong dataFormat, ulong hashType,
                                      const FB::VariantMap& options);
    // The options argument is optional, matching QuorvexApi::enumerateDevices, so an absent value
    // is a legal call.
    Work<FB::variant> enumerateDevices(const boost::optional<FB::variant>& options);
    // paramSet is taken by value, unlike the other entries' optional strings, so this entry works
    // on its own copy.
    Work<std::string> generateKeyPair(ulong deviceId, OptString paramSet, const std::string& marker,
                                      const FB::VariantMap& options);
    Work<std::string> sign(ulong deviceId, const std::string& certHandle, const std::string& data,
                           ulong dataFormat, const FB::VariantMap& options);
    Work<bool> verify(ulong deviceId, const std::string& cms, const FB::VariantMap& options);
    Work<bool> verifyTsResponse(ulong deviceId, const std::string& response,
                                const std::string& request, ulong dataFormat,
                                const FB::VariantMap& options);

    // Work-function bodies of the device, PIN and token entries (worker thread).
    FB::variant getDeviceInfo(ulong deviceId, ulong info);
    // Run on the worker thread, an Exception subclass thrown from a body reaches the page as its
    // decimal code through runTask. Other std::exception types reach it as kDefaultErrorText.
    void changePin(ulong deviceId, const OptString& firstPin, const OptString& secondPin,
                   const FB::VariantMap& options);
    void formatToken(ulong deviceId, const FB::VariantMap& options);
    // Unlike getJournalAsync, this body takes no options map.
    FB::variant getJournal(ulong deviceId, const std::string& keyId);

    // Work-function bodies of the key, certificate and binary-file entries (worker thread).
    FB::variant getKeyInfo(ulong deviceId, const std::string& keyId, ulong info);
    // info selects which attribute comes back as a variant, the same selector pattern as
    // getKeyInfo and getBinaryFileInfo.
    FB::variant getCertificateInfo(ulong deviceId, const std::string& certHandle, ulong info);
    FB::variant getBinaryFileInfo(ulong deviceId, const std::string& name, ulong info);
    // Static and touching no member, so it converts CertFields without an instance.
    static FB::VariantMap certFieldsToVariantMap(const CertFields& fields);

    // Work-function bodies of the envelope, digest, key-agreement, raw-signature and
    // authentication entries (worker thread).
    std::string cmsDecrypt(ulong deviceId, const std::string& keyId, const std::string& cms,
                           const FB::VariantMap& options);
    std::string digest(ulong deviceId, ulong hashType, const std::string& data,
                       const FB::VariantMap& options);
    std::string derive(ulong deviceId, const std::string& keyId, const std::string& publicKey,
                       const FB::VariantMap& options);
    std::string rawSign(ulong deviceId, const std::string& keyId, const std::string& data,
                        const FB::VariantMap& options);
    std::string authenticate(ulong deviceId, const std::string& certHandle,
                             const std::string& text);

private:
    // The core; the module-load error (14) when the process context could not be made.
    QuorvexCore& core();
    // A warning on the page's script console; nothing when the page is gone.
    void warn(const std::string& text);

    // Not owned: nothing here deletes it, so the Crypto it points to must outlive this object.
    Crypto* m_crypto;
    // Held by value, so the core lives and dies with this object.
    QuorvexCore m_core;
    // A reference to a weak_ptr owned elsewhere, so later changes to that weak_ptr are seen here.
    // Each use must lock it first.
    std::weak_ptr<FB::BrowserHost>& m_host;
};
