#include "ec_family.h"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include "ck_error.h"

namespace softtoken {
namespace ec_family {

namespace {

std::string curveName(const Bytes& ecParams) {
    const unsigned char* p = ecParams.data();
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(ecParams.size()));
    require(obj != nullptr, CKR_DOMAIN_PARAMS_INVALID);
    const int nid = OBJ_obj2nid(obj);
    ASN1_OBJECT_free(obj);
    const char* name = OBJ_nid2sn(nid);
    require(nid != NID_undef && name != nullptr, CKR_DOMAIN_PARAMS_INVALID);
    return name;
}

size_t orderBytes(const EVP_PKEY* key) {
    return static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
}

// A point given raw or as a DER OCTET STRING; fieldBytes (0 when unknown) tells a raw
// uncompressed point (2 * fieldBytes + 1 bytes) from a wrapped one.
Bytes unwrapPoint(const Bytes& value, size_t fieldBytes) {
    if (fieldBytes != 0 && value.size() == 2 * fieldBytes + 1) {
        return value;
    }
    if (value.size() >= 3 && value[0] == 0x04 && value[1] == value.size() - 2 && value[1] < 0x80 &&
        value[2] == 0x04) {
        return Bytes(value.begin() + 2, value.end());
    }
    if (value.size() >= 4 + 128 && value[0] == 0x04 && value[1] == 0x81 &&
        value[2] == value.size() - 3 && value[3] == 0x04) {
        return Bytes(value.begin() + 3, value.end());
    }
    return value;
}

const EVP_MD* hashOf(CK_MECHANISM_TYPE type) {
    switch (type) {
        case CKM_ECDSA_SHA1:
            return EVP_sha1();
        case CKM_ECDSA_SHA224:
            return EVP_sha224();
        case CKM_ECDSA_SHA256:
            return EVP_sha256();
        case CKM_ECDSA_SHA384:
            return EVP_sha384();
        case CKM_ECDSA_SHA512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

Bytes prepare(const Mechanism& m, const Bytes& data) {
    if (m.type == CKM_ECDSA) {
        return data;
    }
    const EVP_MD* md = hashOf(m.type);
    require(md != nullptr, CKR_MECHANISM_INVALID);
    return ossl::digest(md, data);
}

}  // namespace

// A DER OCTET STRING around a point: short length form up to 127 bytes, else 0x81 LL (P-521's
// uncompressed point has 133 bytes).
Bytes wrapOctetString(const Bytes& point) {
    require(point.size() <= 255, CKR_FUNCTION_FAILED);
    Bytes out{0x04};
    if (point.size() >= 128) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<unsigned char>(point.size()));
    out.insert(out.end(), point.begin(), point.end());
    return out;
}

bool handlesSign(CK_MECHANISM_TYPE type) {
    return type == CKM_ECDSA || hashOf(type) != nullptr;
}

void generate(const Bytes& ecParams, Attributes& pub, Attributes& priv) {
    const std::string name = curveName(ecParams);
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name.c_str());
    require(raw != nullptr, CKR_DOMAIN_PARAMS_INVALID);
    const openssl::EvpPkeyPtr key(raw);
    Bytes point(256);
    size_t len = 0;
    ossl::check(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                                point.size(), &len));
    point.resize(len);
    pub.set(CKA_EC_PARAMS, ecParams);
    pub.set(CKA_EC_POINT, wrapOctetString(point));
    priv.set(CKA_EC_PARAMS, ecParams);
    priv.set(CKA_VALUE, ossl::pkeyBn(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, orderBytes(key.get())));
}

openssl::EvpPkeyPtr toPkey(const Attributes& key) {
    const bool isPrivate = key.getUlong(CKA_CLASS) == CKO_PRIVATE_KEY;
    const std::string name = curveName(key.get(CKA_EC_PARAMS));
    openssl::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
    require(bld != nullptr, CKR_HOST_MEMORY);
    ossl::check(
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, name.c_str(), 0));
    openssl::SecretBignumPtr d;
    Bytes point;
    if (isPrivate) {
        d = ossl::bnFrom(key.get(CKA_VALUE));
        ossl::check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()));
    } else {
        point = unwrapPoint(key.get(CKA_EC_POINT), 0);
        ossl::check(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                     point.data(), point.size()));
    }
    return ossl::pkeyFromParams("EC", bld.get(), isPrivate);
}

Bytes sign(const Mechanism& m, const Attributes& key, const Bytes& data) {
    const openssl::EvpPkeyPtr pkey = toPkey(key);
    const Bytes hash = prepare(m, data);
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    require(ctx != nullptr, CKR_HOST_MEMORY);
    ossl::check(EVP_PKEY_sign_init(ctx.get()));
    size_t len = 0;
    ossl::check(EVP_PKEY_sign(ctx.get(), nullptr, &len, hash.data(), hash.size()));
    Bytes der(len);
    ossl::check(EVP_PKEY_sign(ctx.get(), der.data(), &len, hash.data(), hash.size()));
    der.resize(len);
    const unsigned char* p = der.data();
    const openssl::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    require(sig != nullptr, CKR_FUNCTION_FAILED);
    const size_t half = orderBytes(pkey.get());
    Bytes out = ossl::bnBytes(ECDSA_SIG_get0_r(sig.get()), half);
    const Bytes s = ossl::bnBytes(ECDSA_SIG_get0_s(sig.get()), half);
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

bool verify(const Mechanism& m, const Attributes& key, const Bytes& data, const Bytes& signature) {
    const openssl::EvpPkeyPtr pkey = toPkey(key);
    const size_t half = orderBytes(pkey.get());
    require(signature.size() == 2 * half, CKR_SIGNATURE_LEN_RANGE);
    const Bytes hash = prepare(m, data);
    const openssl::EcdsaSigPtr sig(ECDSA_SIG_new());
    require(sig != nullptr, CKR_HOST_MEMORY);
    BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr);
    ECDSA_SIG_set0(sig.get(), r, s);
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig.get(), &der);
    require(derLen > 0, CKR_FUNCTION_FAILED);
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    bool ok = false;
    if (ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) > 0) {
        ok = EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen), hash.data(),
                             hash.size()) == 1;
    }
    OPENSSL_free(der);
    return ok;
}

Bytes derive(const Attributes& key, const Bytes& peerPoint) {
    const openssl::EvpPkeyPtr priv = toPkey(key);
    Attributes peerAttrs;
    peerAttrs.setUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    peerAttrs.set(CKA_EC_PARAMS, key.get(CKA_EC_PARAMS));
    peerAttrs.set(CKA_EC_POINT, wrapOctetString(unwrapPoint(peerPoint, orderBytes(priv.get()))));
    openssl::EvpPkeyPtr peer;
    try {
        peer = toPkey(peerAttrs);
    } catch (const std::exception&) {
        throw CkError(CKR_MECHANISM_PARAM_INVALID);
    }
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    require(ctx != nullptr, CKR_HOST_MEMORY);
    ossl::check(EVP_PKEY_derive_init(ctx.get()));
    ossl::check(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()), CKR_MECHANISM_PARAM_INVALID);
    size_t len = 0;
    ossl::check(EVP_PKEY_derive(ctx.get(), nullptr, &len));
    Bytes out(len);
    ossl::check(EVP_PKEY_derive(ctx.get(), out.data(), &len));
    out.resize(len);
    return out;
}

}  // namespace ec_family
}  // namespace softtoken
