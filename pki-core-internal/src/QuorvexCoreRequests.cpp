// QuorvexCore: a PKCS#10 request signed by a token key, and RFC 3161 time-stamp requests and
// their check.
#include <openssl/ts.h>

#include <boost/shared_ptr.hpp>
#include <boost/throw_exception.hpp>

#include "CryptoBase.h"
#include "EngineHashing.h"
#include "Exception.h"
#include "Pkcs10RequestBase.h"
#include "QuorvexCore.h"
#include "Tsp.h"
#include "Util.h"

namespace {

using Lock = boost::mutex::scoped_lock;

// A period counts as bounded if it has a start or an end. An unbounded period leads createPkcs10
// to add no usage-period extension.
bool hasBound(const PrivateKeyBase::KeyUsagePeriod& period) {
    return period.start || period.end;
}

// The key's own usage period wins; the page may not give another, in either form.
PrivateKeyBase::KeyUsagePeriod settledPeriod(const PrivateKeyBase& key,
                                             const PrivateKeyBase::KeyUsagePeriod& asked,
                                             const QuorvexCore::Extensions& customExtensions) {
    // If the key has no period of its own, the caller's period is used as given, even when it is
    // empty.
    const PrivateKeyBase::KeyUsagePeriod own = key.getUsagePeriod();
    if (!hasBound(own)) {
        return asked;
    }
    // The key has its own bounds here, so any asked bounds, or a custom extension under either the
    // OID or the name form, is refused. For example, a key with an end date, no asked period and
    // no such extension gets its own period back.
    if (hasBound(asked) || customExtensions.count("2.5.29.16") != 0 ||
        customExtensions.count("privateKeyUsagePeriod") != 0) {
        BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodNotOverridableException());
    }
    return own;
}

// Looks up the named list extension. The entry's bool goes to the add method as its second
// argument and the string list as its first. An entry whose list is empty is skipped, so no
// extension is added for it.
void addListExtension(Pkcs10RequestBase& request, const QuorvexCore::RequestExtensions& extensions,
                      const std::string& name,
                      void (Pkcs10RequestBase::*add)(const std::vector<std::string>&, bool)) {
    const auto entry = extensions.find(name);
    if (entry != extensions.end() && !entry->second.second.empty()) {
        (request.*add)(entry->second.second, entry->second.first);
    }
}

}  // namespace

// The request is built under the lock with the engine bound to this device, so that signing with
// the token key below happens on that device's session.
std::string QuorvexCore::createPkcs10(
    unsigned long id, const std::string& keyId, const SubjectEntries& subject,
    const RequestExtensions& extensions,
    const boost::optional<std::pair<bool, std::string>>& subjectSignTool,
    Pkcs11DeviceBase::HashAlgorithm hashAlgorithm, const PrivateKeyBase::KeyUsagePeriod& period,
    const Extensions& customExtensions, const CustomAttributes& customAttributes) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    // If the engine cannot be bound to the device session, the failure is reported as
    // NotEnoughMemoryException.
    if (!m_crypto->setEngineSession(device)) {
        BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
    }
    // This object lives until the method returns, so its hashing setting covers the sign call at
    // the end.
    const EngineHashing hashing(*m_crypto, true);
    const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
    // The subject is checked only after the key lookup, so an unknown key id is reported before an
    // empty subject.
    if (subject.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("empty subject array"));
    }

    const boost::shared_ptr<Pkcs10RequestBase> request(m_crypto->createPkcs10Request());
    // A subject entry that lacks either the rdn key or the value key is skipped without error.
    for (const auto& entry : subject) {
        const auto name = entry.find("rdn");
        const auto value = entry.find("value");
        if (name != entry.end() && value != entry.end()) {
            request->addSubjectEntry(name->second, value->second);
        }
    }
    addListExtension(*request, extensions, "keyUsage", &Pkcs10RequestBase::addKeyUsage);
    addListExtension(*request, extensions, "extKeyUsage", &Pkcs10RequestBase::addExtKeyUsage);
    addListExtension(*request, extensions, "certificatePolicies",
                     &Pkcs10RequestBase::addCertificatePolicies);
    // The period is settled against the key before anything is added. A refused override therefore
    // throws before the custom extensions or attributes are touched.
    const PrivateKeyBase::KeyUsagePeriod usage = settledPeriod(*key, period, customExtensions);
    if (hasBound(usage)) {
        request->addUsagePeriod(usage);
    }
    if (subjectSignTool) {
        request->setSubjectSignTool(subjectSignTool->second, subjectSignTool->first);
    }
    // Each custom extension supplies its name and a pair of values, which are passed through in
    // that order.
    for (const auto& extension : customExtensions) {
        request->addCustomExtension(extension.first, extension.second.first,
                                    extension.second.second);
    }
    for (const auto& attribute : customAttributes) {
        request->addCustomAttribute(attribute.first, attribute.second);
    }

    // The signing digest is chosen from the key's OpenSSL type together with the requested hash,
    // and the finished request is returned PEM-encoded.
    EVP_PKEY* evpKey = key->getEvpPkey();
    request->sign(evpKey, opensslHashAlgorithmByKeyType(EVP_PKEY_get_id(evpKey), hashAlgorithm));
    return request->encode(Pkcs10RequestBase::PEM);
}

// No device is involved, but the crypto mutex is still held while the request is built and
// encoded.
std::string QuorvexCore::createTsRequest(const std::string& data, DataFormat format,
                                         unsigned long hashType,
                                         const boost::optional<std::string>& policy,
                                         const Extensions& extensions, const Options& switches) {
    if (data.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    const Lock lock(*m_crypto);
    // A number beyond int is no hash type either.
    const int type = hashType <= 0x7FFFFFFFul ? static_cast<int>(hashType) : 0;
    // For example, a hashType of 0x80000000 becomes 0 before hashTypeFromInt maps it.
    const int digestNid = opensslHashAlgorithm(hashTypeFromInt(type));
    // The built request is serialised to DER by i2d_TS_REQ and then returned as Base64.
    const std::vector<unsigned char> der = serializeOpensslObject(
        i2d_TS_REQ, createTsRequestInternal(data, format, digestNid, policy, extensions, switches));
    return Base64::encode(der.data(), static_cast<unsigned int>(der.size()));
}

// The device is looked up before the inputs are checked, and no login state is required. Both
// strings must be Base64 of DER.
bool QuorvexCore::verifyTsResponse(unsigned long id, const std::string& response,
                                   const std::string& request,
                                   const std::vector<std::string>& certificates,
                                   const std::vector<std::string>& caCertificates,
                                   const std::vector<std::string>& crls) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    if (response.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("TimeStamp Response is empty"));
    }
    if (request.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("TimeStamp Request is empty"));
    }
    // Each parsed object is held by an owning pointer, so it is freed when the method returns,
    // including when verification throws.
    const openssl::TsRespPtr parsedResponse(
        deserializeOpensslObject(d2i_TS_RESP, Base64::decodeBytes(response)));
    const openssl::TsReqPtr parsedRequest(
        deserializeOpensslObject(d2i_TS_REQ, Base64::decodeBytes(request)));
    return verifyTsResponseInternal(device, parsedResponse.get(), parsedRequest.get(), certificates,
                                    caCertificates, crls);
}
