// Time-stamp requests: message imprint, policy, certificate request flag, nonce, extensions.
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>

#include "Exception.h"
#include "Hex.h"
#include "Tsp.h"
#include "Util.h"

namespace {

// A flag missing from the map takes the fallback.
bool flagValue(const std::map<std::string, bool>& flags, const char* name, bool fallback) {
    const auto found = flags.find(name);
    return found != flags.end() ? found->second : fallback;
}

// Plain text is taken byte for byte, base64 is decoded, and a hash is hex that already holds the
// digest; any other format is refused.
std::vector<unsigned char> decodeData(const std::string& data, DataFormat format) {
    switch (format) {
        case DATA_FORMAT_PLAIN:
            return std::vector<unsigned char>(data.begin(), data.end());
        case DATA_FORMAT_BASE64:
            return Base64::decode<std::vector<unsigned char>>(data);
        case DATA_FORMAT_HASH:
            return fromHex<std::vector<unsigned char>>(data);
    }
    BOOST_THROW_EXCEPTION(BadParamsException());
}

openssl::TsMsgImprintPtr createMsgImprint(const EVP_MD* digest,
                                          const std::vector<unsigned char>& hash) {
    // TS_MSG_IMPRINT_set_algo and TS_MSG_IMPRINT_set_msg both copy their input, so the algorithm
    // handle and the hash keep their own data.
    openssl::TsMsgImprintPtr imprint(TS_MSG_IMPRINT_new());
    const openssl::X509AlgorPtr algorithm(X509_ALGOR_new());
    if (!imprint || !algorithm) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    X509_ALGOR_set_md(algorithm.get(), digest);
    if (TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
        TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char*>(hash.data()),
                               static_cast<int>(hash.size())) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return imprint;
}

// 64 bits from OpenSSL's generator as an unsigned INTEGER.
openssl::Asn1IntegerPtr createNonce() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    std::uint64_t value = 0;
    // The bytes are copied in host order, and since the value is unsigned the nonce is never
    // negative.
    std::memcpy(&value, bytes, sizeof value);
    openssl::Asn1IntegerPtr nonce(ASN1_INTEGER_new());
    if (!nonce || ASN1_INTEGER_set_uint64(nonce.get(), value) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return nonce;
}

void addTsExtension(TS_REQ* request, const std::string& oid, bool critical,
                    const std::vector<unsigned char>& value) {
    const openssl::X509ExtensionPtr extension(createX509Extension(oid, critical, value));
    // An index of -1 appends the extension, and TS_REQ_add_ext keeps its own copy, so the local
    // handle may free the original.
    if (TS_REQ_add_ext(request, extension.get(), -1) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
}

}  // namespace

openssl::TsReqPtr createTsRequestInternal(const std::string& data, DataFormat format, int digestNid,
                                          const boost::optional<std::string>& policy,
                                          const TsExtensions& extensions,
                                          const std::map<std::string, bool>& flags) {
    std::vector<unsigned char> hash = decodeData(data, format);
    // The digest is looked up by its short name, so a NID with no known name or digest fails as an
    // unknown algorithm.
    const char* digestName = OBJ_nid2sn(digestNid);
    const EVP_MD* digest = digestName != nullptr ? EVP_get_digestbyname(digestName) : nullptr;
    if (digest == nullptr) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_UNKNOWN_MESSAGE_DIGEST_ALGORITHM);
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // For the hash format the data must already be the digest of the right size; SHA-256, for
    // example, needs 32 bytes, which is 64 hex digits.
    if (format == DATA_FORMAT_HASH) {
        if (hash.size() != static_cast<size_t>(EVP_MD_get_size(digest))) {
            BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Wrong hash size"));
        }
    } else {
        std::vector<unsigned char> digested(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        if (EVP_Digest(hash.data(), hash.size(), digested.data(), &length, digest, nullptr) != 1) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        // The buffer is cut down from EVP_MAX_MD_SIZE to the length actually written.
        digested.resize(length);
        hash.swap(digested);
    }

    openssl::TsReqPtr request(TS_REQ_new());
    // The imprint built on the fly is copied by TS_REQ_set_msg_imprint and freed once the
    // expression ends.
    if (!request || TS_REQ_set_version(request.get(), 1) != 1 ||
        TS_REQ_set_msg_imprint(request.get(), createMsgImprint(digest, hash).get()) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // An empty policy counts as none; otherwise a name or a dotted identifier is accepted.
    if (policy && !policy->empty()) {
        const openssl::Asn1ObjectPtr policyId(OBJ_txt2obj(policy->c_str(), 0));
        if (!policyId) {
            ERR_raise(ERR_LIB_X509V3, X509V3_R_INVALID_OBJECT_IDENTIFIER);
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        if (TS_REQ_set_policy_id(request.get(), policyId.get()) != 1) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
    }
    // The certificate flag defaults to off and the nonce to on, so a new random nonce goes into
    // each request unless "nonce" is set false.
    if (TS_REQ_set_cert_req(request.get(), flagValue(flags, "cert", false) ? 1 : 0) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    if (flagValue(flags, "nonce", true) &&
        TS_REQ_set_nonce(request.get(), createNonce().get()) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // Extensions are added in the map's iteration order, each as its criticality and its DER
    // value.
    for (const auto& [oid, extension] : extensions) {
        addTsExtension(request.get(), oid, extension.first, extension.second);
    }
    return request;
}
