// QuorvexCore: CMS signing and authentication, raw signatures, digests and GOST key agreement
// with token keys.
#include <openssl/cms.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <limits>

#include "Certificate.h"
#include "Cms.h"
#include "CryptoBase.h"
#include "EngineHashing.h"
#include "Exception.h"
#include "Hex.h"
#include "Libp11Wrapper.h"
#include "OpensslStack.h"
#include "QuorvexCore.h"
#include "Util.h"

namespace {

using Lock = boost::mutex::scoped_lock;

// This category is passed to Certificate for every extra certificate that is supplied to sign.
constexpr unsigned long kOtherEntityCategory = 3;

// Always throws BadParamsException carrying the given comment, so callers need no return path
// after it.
[[noreturn]] void badParams(const char* comment) {
    BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment(comment));
}

// Returns the OpenSSL key type id of the key's EVP_PKEY. This is the value the switch statements
// below compare against the NID_ and EVP_PKEY_ constants.
int keyTypeOf(const PrivateKeyBase& key) {
    return EVP_PKEY_get_id(key.getEvpPkey());
}

bool isGostKeyType(int keyType) {
    return keyType == NID_id_GostR3410_2001 || keyType == NID_id_GostR3410_2012_256 ||
           keyType == NID_id_GostR3410_2012_512;
}

// Copies the string's bytes unchanged and adds no terminator.
std::vector<unsigned char> textBytes(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

// The CMS flags of the signing options; each attribute option needs the signing time.
unsigned int signingFlags(const std::map<std::string, bool>& options, bool detached,
                          bool& addSystemInfo, bool& addSecurityProductsInfo) {
    // Defaults are addUserCertificate true and every other option false. Each of the three
    // attribute options throws unless addSignTime is also set.
    const bool addUserCertificate = optionValue(options, "addUserCertificate", true);
    const bool addSignTime = optionValue(options, "addSignTime", false);
    addSystemInfo = optionValue(options, "addSystemInfo", false);
    if (addSystemInfo && !addSignTime) {
        badParams("addSystemInfo == true requires addSignTime == true");
    }
    addSecurityProductsInfo = optionValue(options, "addSecurityProductsInfo", false);
    if (addSecurityProductsInfo && !addSignTime) {
        badParams("addSecurityProductsInfo == true require addSignTime == true");
    }
    const bool addEssCert = optionValue(options, "addEssCert", false);
    if (addEssCert && !addSignTime) {
        badParams("addEssCert == true require addSignTime == true");
    }
    // With addSignTime, signed attributes are kept and only S/MIME capabilities are left out.
    // Without it, CMS_NOATTR drops all signed attributes. For example, options of only
    // detached=true yield CMS_BINARY|CMS_DETACHED|CMS_NOATTR.
    unsigned int flags = CMS_BINARY;
    if (detached) {
        flags |= CMS_DETACHED;
    }
    if (!addUserCertificate) {
        flags |= CMS_NOCERTS;
    }
    flags |= addSignTime ? CMS_NOSMIMECAP : CMS_NOATTR;
    if (addEssCert) {
        flags |= CMS_CADES;
    }
    return flags;
}

// The digest a signature is made with: the page's choice for RSA, the key's own otherwise.
const EVP_MD* signingDigest(const PrivateKeyBase& key, int keyType,
                            const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hash) {
    // For RSA the requested hash must be present, which sign ensures before calling. For other
    // keys the digest is the key's OpenSSL default, and a result below 1 throws.
    int nid = NID_undef;
    if (keyType == EVP_PKEY_RSA) {
        nid = opensslHashAlgorithmByKeyType(keyType, *hash);
    } else if (EVP_PKEY_get_default_digest_nid(key.getEvpPkey(), &nid) < 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // The digest id is turned into an EVP_MD through its short name. If no digest is found under
    // that name, the call throws.
    const EVP_MD* digest = EVP_get_digestbyname(OBJ_nid2sn(nid));
    if (digest == nullptr) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return digest;
}

}  // namespace

std::string QuorvexCore::sign(unsigned long id, const std::string& handle,
                              const std::vector<std::string>& certificates, const std::string& data,
                              const std::string& cms,
                              const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hashAlgorithm,
                              DataFormat format, boost::optional<std::string> eContentType,
                              const Options& options,
                              const boost::optional<TspOptions>& tspOptions) {
    // A handle is always needed, together with either new data or an existing CMS. Hash input must
    // come with data.
    if (handle.empty() || (data.empty() && cms.empty()) ||
        (format == DATA_FORMAT_HASH && data.empty())) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    // Held across the time-stamp exchange too; the transport's timeouts bound that wait.
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    if (!m_crypto->setEngineSession(device)) {
        BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
    }
    // The signing key is the one paired with the certificate, so the handle selects both the
    // signer certificate and the key.
    const boost::shared_ptr<CertificateBase> certificate = device->certificate(handle);
    const boost::shared_ptr<PrivateKeyBase> key = device->key(certificate);
    const int keyType = keyTypeOf(*key);
    // RSA must be given a hash, and every non-RSA key must not be, even though the message names
    // GOST.
    if (keyType == EVP_PKEY_RSA && !hashAlgorithm) {
        badParams("RSA key requires hash algorithm");
    }
    if (keyType != EVP_PKEY_RSA && hashAlgorithm) {
        badParams("Do not specify hash algorithm when using GOST keys");
    }
    // A precomputed hash has no content to embed, so it is accepted only for a detached signature.
    const bool detached = optionValue(options, "detached", false);
    if (!detached && format == DATA_FORMAT_HASH) {
        badParams("Signature must be detached if hash is provided");
    }
    bool addSystemInfo = false;
    bool addSecurityProductsInfo = false;
    const unsigned int flags =
        signingFlags(options, detached, addSystemInfo, addSecurityProductsInfo);
    // Hardware hashing is refused for RSA. The EngineHashing object stays alive through cmsSign.
    const bool hardwareHash = optionValue(options, "useHardwareHash", false);
    if (hardwareHash && keyType == EVP_PKEY_RSA) {
        badParams("Hardware hash is not supported for RSA keys");
    }
    const EngineHashing hashing(*m_crypto, hardwareHash);

    // A content type cannot be set on an existing CMS. A type other than id-data needs signed
    // attributes, which means addSignTime must be set so that CMS_NOATTR is not. With the flag 1,
    // OBJ_txt2obj accepts only the numeric OID form, so a name is rejected here.
    openssl::Asn1ObjectPtr contentType;
    if (eContentType) {
        if (!cms.empty()) {
            badParams("Can't change content type of existing CMS");
        }
        if (OBJ_txt2nid(eContentType->c_str()) != NID_pkcs7_data && (flags & CMS_NOATTR) != 0) {
            badParams("Non-default eContentType requires signed timestamp");
        }
        contentType.reset(OBJ_txt2obj(eContentType->c_str(), 1));
        if (!contentType) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
    }

    // Each extra certificate is parsed and a copy is pushed onto a stack that frees its entries
    // with X509_free.
    Openssl::Stack<X509> extraCertificates(X509_free);
    for (const std::string& text : certificates) {
        const Certificate extra(text, kOtherEntityCategory);
        extraCertificates.push(extra.duplicateX509());
    }
    std::vector<unsigned char> content;
    // Plain text is used byte for byte, Base64 is decoded, and hash input is hex-decoded into the
    // digest itself.
    switch (format) {
        case DATA_FORMAT_PLAIN:
            content = textBytes(data);
            break;
        case DATA_FORMAT_BASE64:
            content = Base64::decode<std::vector<unsigned char>>(data);
            break;
        case DATA_FORMAT_HASH:
            content = fromHex<std::vector<unsigned char>>(data);
            break;
        default:
            BOOST_THROW_EXCEPTION(BadParamsException());
    }
    // An empty cms starts a new signature. Otherwise the Base64 CMS is decoded so that the new
    // signer is added to it.
    const std::vector<unsigned char> existing =
        cms.empty() ? std::vector<unsigned char>()
                    : Base64::decode<std::vector<unsigned char>>(cms);
    const EVP_MD* digest = signingDigest(*key, keyType, hashAlgorithm);

    // The device is passed for the time-stamp exchange only when time-stamp options are given.
    const openssl::CmsContentInfoPtr signedData =
        cmsSign(certificate->x509(), key->getEvpPkey(), extraCertificates.get(), content, existing,
                flags, digest, format, addSystemInfo, addSecurityProductsInfo, contentType.get(),
                tspOptions, tspOptions ? device : nullptr);
    const std::vector<unsigned char> der =
        serializeOpensslObject(i2d_CMS_ContentInfo, signedData.get());
    return Base64::encode(der.data(), static_cast<unsigned int>(der.size()));
}

std::string QuorvexCore::authenticate(unsigned long id, const std::string& handle,
                                      const std::string& text) {
    if (text.empty() || handle.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    std::string signedText;
    {
        const Lock lock(*m_crypto);
        // The lock covers only the random draw. boost::mutex is not recursive, so it must be
        // released before calling sign, which locks the same mutex.
        const std::vector<unsigned char> random = getDevice(id)->getRandom(32);
        // Thirty-two random bytes become 64 hex characters appended to the text. For example,
        // "abc" becomes "abc" followed by those 64 characters.
        signedText = text + toHex(random.begin(), random.end());
    }
    // No hash is passed, so an RSA key fails sign's hash check. The signature is attached, plain
    // and without signed attributes, with hardware hashing requested.
    return sign(id, handle, {}, signedText, std::string(), boost::none, DATA_FORMAT_PLAIN,
                boost::none, {{"useHardwareHash", true}}, boost::none);
}

std::string QuorvexCore::rawSign(
    unsigned long id, const std::string& keyId, const std::string& data,
    const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hashAlgorithm, const Options& options) {
    if (data.empty() || keyId.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
    // With computeHash the device hashes the raw text of data. Otherwise data must already be the
    // hex of a hash.
    const bool computeHash = optionValue(options, "computeHash", false);

    Pkcs11DeviceBase::HashAlgorithm hash;
    const int keyType = keyTypeOf(*key);
    // The one hash each GOST key type signs.
    const auto gostHash = [&hashAlgorithm](Pkcs11DeviceBase::HashAlgorithm own) {
        if (hashAlgorithm && *hashAlgorithm != own) {
            badParams("Wrong hash type");
        }
        return own;
    };
    // RSA cannot hash here and must be told the hash. Each GOST type has a fixed hash, and any
    // other key type is refused.
    switch (keyType) {
        case EVP_PKEY_RSA:
            if (computeHash) {
                BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
            }
            if (!hashAlgorithm) {
                badParams("Hash type must be specified");
            }
            hash = *hashAlgorithm;
            break;
        case NID_id_GostR3410_2001:
            hash = gostHash(Pkcs11DeviceBase::HASH_TYPE_GOST3411_94);
            break;
        case NID_id_GostR3410_2012_256:
            hash = gostHash(Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256);
            break;
        case NID_id_GostR3410_2012_512:
            hash = gostHash(Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512);
            break;
        default:
            BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
    }
    // With computeHash the digest of the data's bytes is signed, using the device's hardware when
    // useHardwareHash is set. Otherwise the hex-decoded input is signed as given.
    const Bytes toSign =
        computeHash
            ? device->digest(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hash,
                             optionValue(options, "useHardwareHash", false))
            : fromHex<Bytes>(data);
    const Bytes signature = signHash(key.get(), toSign, hash);
    // The signature is returned as hex.
    return toHex(signature.begin(), signature.end());
}

std::string QuorvexCore::digest(unsigned long id, unsigned long hashType, const std::string& data,
                                const Options& options) {
    // A number beyond int is no hash type either (it must not wrap onto one).
    const int hashNumber = hashType > static_cast<unsigned long>(std::numeric_limits<int>::max())
                               ? -1
                               : static_cast<int>(hashType);
    // A hashType above the int range arrives here as -1.
    const Pkcs11DeviceBase::HashAlgorithm hash = hashTypeFromInt(hashNumber);
    const bool hardwareHash = optionValue(options, "useHardwareHash", false);
    const bool gost = hash == Pkcs11DeviceBase::HASH_TYPE_GOST3411_94 ||
                      hash == Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256 ||
                      hash == Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512;
    // Empty data is refused, and hardware hashing is allowed only for the three GOST hashes.
    if (data.empty() || (!gost && hardwareHash)) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    // No login state is checked, since hashing uses no key.
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    const Bytes bytes =
        optionValue(options, "base64", false) ? Base64::decode<Bytes>(data) : textBytes(data);
    const Bytes result = device->digest(bytes.data(), bytes.size(), hash, hardwareHash);
    return toHex(result.begin(), result.end());
}

std::string QuorvexCore::derive(unsigned long id, const std::string& keyId,
                                const std::string& publicKey, const std::string& ukm) {
    // All three inputs are hex strings and must be non-empty. Only GOST keys may derive.
    if (ukm.empty() || publicKey.empty() || keyId.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
    if (!isGostKeyType(keyTypeOf(*key))) {
        BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
    }
    const Bytes agreed = derive(key.get(), fromHex<Bytes>(publicKey), fromHex<Bytes>(ukm));
    return toHex(agreed.begin(), agreed.end());
}

QuorvexCore::Bytes QuorvexCore::derive(PrivateKeyBase* key, const Bytes& publicKey,
                                       const Bytes& ukm) {
    // The ukm must be exactly 8 bytes and must not be all zero.
    if (ukm.size() != 8) {
        badParams("Wrong ukm size");
    }
    if (std::all_of(ukm.begin(), ukm.end(), [](unsigned char byte) { return byte == 0; })) {
        badParams("Bad ukm");
    }
    // The variants are the page's PUBLIC_KEY_ALGORITHM_EXCHANGE_ numbers.
    int variant = 0;
    size_t publicKeySize = 0;
    // Each key type fixes both the variant passed to libp11 and the peer key size. For example, a
    // 2012-512 key uses variant 4 and needs 128 bytes, which is 256 hex characters.
    switch (keyTypeOf(*key)) {
        case NID_id_GostR3410_2001:
            variant = 1;
            publicKeySize = 64;
            break;
        case NID_id_GostR3410_2012_256:
            variant = 2;
            publicKeySize = 64;
            break;
        case NID_id_GostR3410_2012_512:
            variant = 4;
            publicKeySize = 128;
            break;
        default:
            BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
    }
    if (publicKey.size() != publicKeySize) {
        badParams("Wrong key size");
    }
    // The key must have DERIVE set, otherwise the call fails with
    // KeyFunctionNotPermittedException.
    if (!key->getAttributeBool(PrivateKeyBase::DERIVE)) {
        BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException()
                              << tag_comment("CKA_DERIVE must be set to CK_TRUE"));
    }
    // A 32-byte buffer receives the agreed key. Only a result of -1 from libp11 is treated as
    // failure.
    Bytes agreed(32, 0);
    size_t length = agreed.size();
    if (m_crypto->libp11()->PKCS11_VKO_compute_key(publicKey.data(), publicKey.size(), ukm.data(),
                                                   ukm.size(), agreed.data(), &length,
                                                   key->pkcs11Key(), variant) == -1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return agreed;
}
