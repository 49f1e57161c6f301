/*
 * Turns EC key objects into OpenSSL EC_KEY values and runs ECDSA and ECDH with them. curveNid maps
 * CKA_EC_PARAMS, a DER object identifier, to an OpenSSL curve. toEcKey builds the key from the
 * private scalar or the public point, and sign, verify and derive all start from it. Signatures
 * are raw r followed by s, each padded to the byte length of the group order; public points travel
 * as DER OCTET STRINGs built by wrapOctetString and taken apart by unwrapPoint.
 */
#include "ec_family.h"

#include <algorithm>

#include <openssl/ec.h>
#include <openssl/objects.h>

#include "ck_error.h"

namespace softtoken {
namespace ec_family {

namespace {

// Only a named curve's OID is accepted; anything that is not an OID, or an OID OpenSSL does not
// know, fails with CKR_DOMAIN_PARAMS_INVALID.
int curveNid(const Bytes& ecParams) {
    const unsigned char* p = ecParams.data();
    const openssl::Asn1ObjectPtr obj(
        d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(ecParams.size())));
    require(obj != nullptr, CKR_DOMAIN_PARAMS_INVALID);
    const int nid = OBJ_obj2nid(obj.get());
    require(nid != NID_undef, CKR_DOMAIN_PARAMS_INVALID);
    return nid;
}

size_t orderBytes(const EC_KEY* key) {
    // Rounds bits up to bytes: a 521-bit order gives (521 + 7) / 8 = 66.
    return static_cast<size_t>((EC_GROUP_order_bits(EC_KEY_get0_group(key)) + 7) / 8);
}

size_t fieldBytes(const EC_KEY* key) {
    // The field's byte length: 32 for a 256-bit curve, so a raw uncompressed point there is 2 * 32
    // + 1 = 65 bytes.
    return static_cast<size_t>((EC_GROUP_get_degree(EC_KEY_get0_group(key)) + 7) / 8);
}

// The uncompressed encoding of the key's public point.
Bytes publicPoint(const EC_KEY* key) {
    // The first call, with no buffer, asks for the length; the second must write exactly that many
    // bytes.
    const size_t len = EC_POINT_point2oct(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key),
                                          POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
    require(len > 0, CKR_FUNCTION_FAILED);
    Bytes point(len);
    require(EC_POINT_point2oct(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key),
                               POINT_CONVERSION_UNCOMPRESSED, point.data(), len, nullptr) == len,
            CKR_FUNCTION_FAILED);
    return point;
}

// The point of the encoding on the key's curve; a point off the curve fails with rv.
openssl::EcPointPtr pointOf(const EC_KEY* key, const Bytes& encoded, CK_RV rv) {
    const EC_GROUP* group = EC_KEY_get0_group(key);
    openssl::EcPointPtr point(EC_POINT_new(group));
    require(point != nullptr, CKR_HOST_MEMORY);
    // Decoding is not enough: the point must also lie on the key's curve.
    require(EC_POINT_oct2point(group, point.get(), encoded.data(), encoded.size(), nullptr) == 1 &&
                EC_POINT_is_on_curve(group, point.get(), nullptr) == 1,
            rv);
    return point;
}

// A point given raw or as a DER OCTET STRING; fieldBytes (0 when unknown) tells a raw
// uncompressed point (2 * fieldBytes + 1 bytes) from a wrapped one.
Bytes unwrapPoint(const Bytes& value, size_t fieldBytes) {
    // The raw-length test comes first because a raw point also starts with 0x04 and could
    // otherwise be read as a wrapper.
    if (fieldBytes != 0 && value.size() == 2 * fieldBytes + 1) {
        return value;
    }
    // Short form: 0x04, a length below 0x80 equal to the rest, then the point's own 0x04; a
    // 67-byte 04 41 04 ... value yields the 65-byte P-256 point.
    if (value.size() >= 3 && value[0] == 0x04 && value[1] == value.size() - 2 && value[1] < 0x80 &&
        value[2] == 0x04) {
        return Bytes(value.begin() + 2, value.end());
    }
    // Long form with one length byte, 04 81 LL 04 ...: P-521's 133-byte point arrives as 136
    // bytes.
    if (value.size() >= 4 + 128 && value[0] == 0x04 && value[1] == 0x81 &&
        value[2] == value.size() - 3 && value[3] == 0x04) {
        return Bytes(value.begin() + 3, value.end());
    }
    // Anything else is returned unchanged, for pointOf to accept or refuse.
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
    // CKM_ECDSA takes the caller's data as the hash already; the other mechanisms hash it first.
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
    // A point longer than 255 bytes would need a second length byte, which this encoding does not
    // write.
    require(point.size() <= 255, CKR_FUNCTION_FAILED);
    Bytes out{0x04};
    // A 65-byte P-256 point gives 04 41 and the point, 67 bytes; a 133-byte P-521 point gives 04
    // 81 85 and the point.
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

void checkSignParameter(const Mechanism& m) {
    require(m.param.empty(), CKR_MECHANISM_PARAM_INVALID);
}

void generate(const Bytes& ecParams, Attributes& pub, Attributes& priv) {
    const openssl::EcKeyPtr key = ossl::newEcKey(curveNid(ecParams));
    require(EC_KEY_generate_key(key.get()) == 1, CKR_DOMAIN_PARAMS_INVALID);
    pub.set(CKA_EC_PARAMS, ecParams);
    pub.set(CKA_EC_POINT, wrapOctetString(publicPoint(key.get())));
    priv.set(CKA_EC_PARAMS, ecParams);
    // The scalar is padded to the order's byte length, so CKA_VALUE has a fixed size for each
    // curve.
    priv.set(CKA_VALUE, ossl::bnBytes(EC_KEY_get0_private_key(key.get()), orderBytes(key.get())));
}

openssl::EcKeyPtr toEcKey(const Attributes& key) {
    const bool isPrivate = key.getUlong(CKA_CLASS) == CKO_PRIVATE_KEY;
    openssl::EcKeyPtr ec = ossl::newEcKey(curveNid(key.get(CKA_EC_PARAMS)));
    const EC_GROUP* group = EC_KEY_get0_group(ec.get());
    if (isPrivate) {
        const openssl::SecretBignumPtr d = ossl::bnFrom(key.get(CKA_VALUE));
        // The scalar must lie in 1 to order - 1; zero or a larger value makes the key object
        // unusable.
        require(!BN_is_zero(d.get()) && BN_cmp(d.get(), EC_GROUP_get0_order(group)) < 0,
                CKR_KEY_HANDLE_INVALID);
        ossl::check(EC_KEY_set_private_key(ec.get(), d.get()), CKR_KEY_HANDLE_INVALID);
        // The public point as d * G: OpenSSL's signing and derivation expect one.
        openssl::EcPointPtr q(EC_POINT_new(group));
        require(q != nullptr, CKR_HOST_MEMORY);
        ossl::check(EC_POINT_mul(group, q.get(), d.get(), nullptr, nullptr, nullptr));
        ossl::check(EC_KEY_set_public_key(ec.get(), q.get()));
    } else {
        const openssl::EcPointPtr q =
            pointOf(ec.get(), unwrapPoint(key.get(CKA_EC_POINT), 0), CKR_KEY_HANDLE_INVALID);
        ossl::check(EC_KEY_set_public_key(ec.get(), q.get()), CKR_KEY_HANDLE_INVALID);
    }
    return ec;
}

Bytes sign(const Mechanism& m, const Attributes& key, const Bytes& data) {
    const openssl::EcKeyPtr ec = toEcKey(key);
    const Bytes hash = prepare(m, data);
    const openssl::EcdsaSigPtr sig(
        ECDSA_do_sign(hash.data(), static_cast<int>(hash.size()), ec.get()));
    require(sig != nullptr, CKR_FUNCTION_FAILED);
    // Both halves are padded to the order's length, so a P-256 signature is always 64 bytes.
    const size_t half = orderBytes(ec.get());
    Bytes out = ossl::bnBytes(ECDSA_SIG_get0_r(sig.get()), half);
    const Bytes s = ossl::bnBytes(ECDSA_SIG_get0_s(sig.get()), half);
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

bool verify(const Mechanism& m, const Attributes& key, const Bytes& data, const Bytes& signature) {
    const openssl::EcKeyPtr ec = toEcKey(key);
    const size_t half = orderBytes(ec.get());
    // A signature of any other length is refused before parsing: P-256 needs 2 * 32 = 64 bytes.
    require(signature.size() == 2 * half, CKR_SIGNATURE_LEN_RANGE);
    const Bytes hash = prepare(m, data);
    const openssl::EcdsaSigPtr sig(ECDSA_SIG_new());
    require(sig != nullptr, CKR_HOST_MEMORY);
    BIGNUM* r = BN_bin2bn(signature.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds; until then they are freed
    // here.
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        throw CkError(CKR_HOST_MEMORY);
    }
    // A signature that does not match, or an OpenSSL error, gives false rather than an exception.
    return ECDSA_do_verify(hash.data(), static_cast<int>(hash.size()), sig.get(), ec.get()) == 1;
}

Bytes derive(const Attributes& key, const Bytes& peerPoint) {
    const openssl::EcKeyPtr priv = toEcKey(key);
    const openssl::EcPointPtr peer = pointOf(
        priv.get(), unwrapPoint(peerPoint, fieldBytes(priv.get())), CKR_MECHANISM_PARAM_INVALID);
    // The shared secret is the x coordinate, at most the field's byte length; out is cut to the
    // length ECDH_compute_key reports.
    Bytes out(fieldBytes(priv.get()));
    const int len = ECDH_compute_key(out.data(), out.size(), peer.get(), priv.get(), nullptr);
    require(len > 0, CKR_FUNCTION_FAILED);
    out.resize(static_cast<size_t>(len));
    return out;
}

}  // namespace ec_family
}  // namespace softtoken
