// Pkcs11Device: the token's key pairs: listing by marker, lookup by id or certificate, deletion,
// generation (GOST and RSA) and unique random ids.
#include "Pkcs11Device.h"

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>
#include <openssl/err.h>

#include <cstring>
#include <set>

#include "CertificateBase.h"
#include "CoreHelpers.h"
#include "CryptoBase.h"
#include "Exception.h"
#include "Hex.h"
#include "KeyGenParams.h"
#include "Libp11Wrapper.h"
#include "PrivateKey.h"

namespace {

// Length of ids generated when the caller gives none.
constexpr size_t kKeyIdSize = 20;
// Both GOST 2001 and 2012-256 keys require a signatureSize of 512, and 2012-512 requires 1024. For
// RSA the size goes on to the library unchecked.
constexpr int kGost256SignatureSize = 512;
constexpr int kGost512SignatureSize = 1024;

// Decides whether an exchange key needs hardware GOST key agreement on the token.
bool isGost(Pkcs11DeviceBase::PublicKeyAlgorithm algorithm) {
    return algorithm == Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001 ||
           algorithm == Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 ||
           algorithm == Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512;
}

void requireSignatureSize(int size, int expected) {
    if (size != expected) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Wrong signature size"));
    }
}

}  // namespace

// Lists the hex ids of keys that have an id. An empty marker lists all of them; otherwise a key's
// subject must equal the marker exactly. The set sorts the ids and merges repeats.
std::vector<std::string> Pkcs11Device::enumerateKeys(const std::string& marker) const {
    PKCS11_key_st* keys = nullptr;
    unsigned int count = 0;
    if (libp11()->PKCS11_enum_keys(token(), &keys, &count) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    std::set<std::string> ids;
    for (unsigned int i = 0; i < count; ++i) {
        const PKCS11_key_st& key = keys[i];
        if (key.id == nullptr || key.id_len == 0) {
            continue;
        }
        if (!marker.empty() && (key.subject == nullptr || marker != key.subject)) {
            continue;
        }
        ids.insert(toHex(key.id, key.id + key.id_len));
    }
    return std::vector<std::string>(ids.begin(), ids.end());
}

boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(const std::string& keyId) const {
    // An id that decodes to no bytes is refused before any lookup.
    const std::vector<unsigned char> id = fromHex<std::vector<unsigned char>>(keyId);
    if (id.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    PKCS11_key_st* entry = libp11()->PKCS11_find_key_by_id(token(), id.data(), id.size());
    if (entry == nullptr) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    return boost::make_shared<PrivateKey>(m_crypto, entry);
}

boost::shared_ptr<PrivateKeyBase> Pkcs11Device::key(
    const boost::shared_ptr<CertificateBase>& certificate) const {
    // The id comes from the certificate (import sets it) and is looked up in hex; a certificate
    // without an id throws KeyNotFoundException.
    const std::vector<unsigned char> id = certificate->id();
    if (id.empty()) {
        BOOST_THROW_EXCEPTION(KeyNotFoundException());
    }
    return key(toHex(id.begin(), id.end()));
}

void Pkcs11Device::deleteKeyPair(const std::string& keyId) {
    // Lookup goes through key(), so a bad or unknown id fails there before anything is deleted.
    const boost::shared_ptr<PrivateKeyBase> found = key(keyId);
    if (libp11()->PKCS11_delete_key(found->pkcs11Key()) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
}

std::string Pkcs11Device::generateKeyPair(const boost::optional<std::string>& paramSet,
                                          const std::string& marker,
                                          const std::vector<unsigned char>& id,
                                          PublicKeyAlgorithm algorithm, int signatureSize,
                                          const std::map<std::string, bool>& flags,
                                          const PrivateKeyBase::KeyUsagePeriod& period) {
    // A caller's id must not match any key on the token; an empty one is replaced by 20 unique
    // random bytes.
    std::vector<unsigned char> keyId = id;
    if (keyId.empty()) {
        keyId = generateUniqueKeyId(kKeyIdSize);
    } else if (!isIdUnique(keyId)) {
        BOOST_THROW_EXCEPTION(KeyIdNotUniqueException());
    }

    unsigned int keygenFlags = 0;
    // journal defaults to false and isExchange to true, and both together are refused. So
    // {"journal": true} alone throws, and a journal key needs "isExchange": false as well.
    if (optionValue(flags, "journal", false)) {
        keygenFlags |= PKCS11_KEYGEN_FLAG_JOURNAL;
    }
    const bool exchange = optionValue(flags, "isExchange", true);
    if (exchange) {
        keygenFlags |= PKCS11_KEYGEN_FLAG_EXCHANGE;
    }
    if ((keygenFlags & PKCS11_KEYGEN_FLAG_JOURNAL) != 0 &&
        (keygenFlags & PKCS11_KEYGEN_FLAG_EXCHANGE) != 0) {
        BOOST_THROW_EXCEPTION(KeySpecValueIncompatibleWithGenParamsException());
    }
    // Checked before generation, so the token never gets an exchange GOST key it cannot use for
    // hardware key agreement.
    if (exchange && isGost(algorithm) && !isGostVkoSupported()) {
        BOOST_THROW_EXCEPTION(KeySpecValueNotSupportedByDeviceException());
    }
    // Only a range with both dates is checked: start must be strictly before end, and a single
    // date is accepted.
    if (period.start && period.end && *period.start >= *period.end) {
        BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodValueInvalidException());
    }

    PKCS11_keygen_params_st params{};
    params.startDate = createPKCS11Date(period.start);
    params.endDate = createPKCS11Date(period.end);
    // params points into curve, keyId and marker, which all outlive the generation calls. Without
    // paramSet the GOST R 34.10 parameters stay null.
    std::vector<unsigned char> curve;
    if (paramSet) {
        curve = getOidByParams(*paramSet, algorithm);
        params.gostR3410Params = curve.data();
        params.gostR3410ParamsLen = curve.size();
    }
    params.id = keyId.data();
    params.idLen = keyId.size();
    params.label = nullptr;
    params.subject = marker.c_str();
    params.flags = keygenFlags;

    int result = 0;
    // 2001 keys get no hash parameters, while the 2012 variants carry theirs; RSA uses
    // signatureSize as its size.
    switch (algorithm) {
        case PUBLIC_KEY_ALGORITHM_GOST3410_2001:
            requireSignatureSize(signatureSize, kGost256SignatureSize);
            params.type = CKK_GOSTR3410;
            result = libp11()->PKCS11_generate_gost_key(token(), &params);
            break;
        case PUBLIC_KEY_ALGORITHM_GOST3410_2012_256:
            requireSignatureSize(signatureSize, kGost256SignatureSize);
            params.type = CKK_GOSTR3410;
            params.gostR3411Params = kGost3411_2012_256ParamsDer.data();
            params.gostR3411ParamsLen = kGost3411_2012_256ParamsDer.size();
            result = libp11()->PKCS11_generate_gost_key(token(), &params);
            break;
        case PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
            requireSignatureSize(signatureSize, kGost512SignatureSize);
            params.type = CKK_TV_GOSTR3410_512;
            params.gostR3411Params = kGost3411_2012_512ParamsDer.data();
            params.gostR3411ParamsLen = kGost3411_2012_512ParamsDer.size();
            result = libp11()->PKCS11_generate_gost_key(token(), &params);
            break;
        case PUBLIC_KEY_ALGORITHM_RSA:
            result = libp11()->PKCS11_generate_rsa_key(
                token(), static_cast<unsigned int>(signatureSize), &params);
            break;
        default:
            // Any other algorithm is refused before the token generates anything.
            BOOST_THROW_EXCEPTION(BadParamsException());
    }
    if (result != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    // A pair whose public key cannot be read can be neither certified nor shown: it goes from
    // the token again, as tvgost-token's does, and the read's failure is the call's.
    PKCS11_key_st* made = libp11()->PKCS11_find_key_by_id(token(), keyId.data(), keyId.size());
    if (made == nullptr || libp11()->PKCS11_get_public_key(made) == nullptr) {
        // Built before the removal, so it carries the error of the failed lookup or read, not the
        // removal's.
        const OpensslException unreadable;
        if (made != nullptr) {
            libp11()->PKCS11_delete_key(made);
        }
        ERR_clear_error();  // the removal's own failure changes nothing for the page
        BOOST_THROW_EXCEPTION(unreadable);
    }
    // The id is returned in hex, the form key() and deleteKeyPair() take.
    return toHex(keyId.begin(), keyId.end());
}

// Fills size bytes from the token's generator. A value that collides with an existing key id
// throws instead of trying again.
std::vector<unsigned char> Pkcs11Device::generateUniqueKeyId(size_t size) const {
    requireSession();
    std::vector<unsigned char> id(size, 0);
    if (libp11()->PKCS11_generate_random(m_slot, id.data(), static_cast<unsigned int>(size)) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    if (!isIdUnique(id)) {
        BOOST_THROW_EXCEPTION(InternalErrorException()
                              << tag_comment("Failed to generate random key ID"));
    }
    return id;
}

// An id collides only with a key id of the same length and bytes. For example, a 20-byte id never
// matches a 16-byte one, while an empty id matches any key whose id length is 0.
bool Pkcs11Device::isIdUnique(const std::vector<unsigned char>& id) const {
    PKCS11_key_st* keys = nullptr;
    unsigned int count = 0;
    if (libp11()->PKCS11_enum_keys(token(), &keys, &count) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    for (unsigned int i = 0; i < count; ++i) {
        if (keys[i].id_len == id.size() &&
            (id.empty() || std::memcmp(keys[i].id, id.data(), id.size()) == 0)) {
            return false;
        }
    }
    return true;
}
