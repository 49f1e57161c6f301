// VKO key agreement (VKO GOST R 34.10-2001, VKO_GOSTR3410_2012_256/512): the hash, chosen by
// selector, of t * Q_peer with t = (d * UKM mod q) * cofactor mod q.
#pragma GCC optimize("no-tree-vectorize")
#include <cstring>

#include "../context.h"
#include "../hash/hash.h"
#include "ec_key.h"
#include "ec_mult.h"

namespace tv_crypt::ec {

namespace {

// Only Streebog-512 yields 64 bytes; every other selector gives 32.
size_t vkoOutputSize(int selector) {
    return selector == TV_CRYPT_VKO_STREEBOG_512 ? 64 : 32;
}

// The shared point K as x || y (little-endian n bytes each) into point; 8 on failure.
template <int N>
int sharedPoint(const tv_crypt_ec_key* key, const Limb* peerX, const Limb* peerY, const Limb* ukm,
                uint8_t* point) {
    const Curve& c = *key->curve;
    Limb dM[N], uM[N], t[N];
    toMont<N>(dM, key->d, c.q);
    toMont<N>(uM, ukm, c.q);
    montMul<N>(t, dM, uM, c.q.m, c.q.minv);  // Montgomery form of d * ukm
    // The cofactor sits in the lowest limb and the other limbs are zero. Multiplying by its
    // Montgomery form and converting back leaves t = d*ukm*cofactor mod q, the scalar applied to
    // the peer's point.
    Limb cof[N] = {static_cast<Limb>(c.cofactor)};
    toMont<N>(uM, cof, c.q);
    montMul<N>(t, t, uM, c.q.m, c.q.minv);
    fromMont<N>(t, t, c.q);
    APoint<N> peer;
    Field<N>(c).toDomain(peer.x, peerX);
    Field<N>(c).toDomain(peer.y, peerY);
    JPoint<N> k;
    mulPoint<N>(k, c, peer, t);
    APoint<N> ka;
    int rc = TV_CRYPT_ERR_COMPUTATION_FAILED;
    // The product is accepted only if it converts to affine and lies on the curve. Otherwise point
    // stays unwritten and the error code is kept.
    if (toAffine<N>(ka, k, c) && onCurve<N>(ka, c)) {
        Limb v[N];
        Field<N>(c).fromDomain(v, ka.x);
        limbsToBytes<N>(point, v);
        Field<N>(c).fromDomain(v, ka.y);
        limbsToBytes<N>(point + 8 * N, v);
        wipe(v, sizeof v);
        rc = TV_CRYPT_OK;
    }
    wipe(dM, sizeof dM);
    wipe(t, sizeof t);
    wipe(&k, sizeof k);
    wipe(&ka, sizeof ka);
    return rc;
}

}  // namespace

}  // namespace tv_crypt::ec

using namespace tv_crypt;
using namespace tv_crypt::ec;

extern "C" int tv_crypt_ec_vko(int selector, tv_crypt_ec_key* key, const uint8_t* peer,
                               size_t peer_length, const uint8_t* ukm, size_t ukm_length,
                               uint8_t* out, size_t* length) {
    if (key == nullptr || peer == nullptr || length == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if ((keyFlags(key) & kEcHasPrivate) == 0) {
        // Agreement needs the private scalar d, so a key without it reports NOT_INITIALIZED.
        return TV_CRYPT_ERR_NOT_INITIALIZED;
    }
    const Curve& c = *key->curve;
    const size_t n = static_cast<size_t>(c.bytes);
    if (ukm == nullptr && ukm_length != 0) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (ukm_length > n || peer_length != 2 * n) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    // A 256-bit curve can't give a Streebog-512 output, and a 512-bit curve accepts only the two
    // Streebog selectors.
    if (selector == TV_CRYPT_VKO_STREEBOG_512 && n == 32) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (selector < 0 || selector > TV_CRYPT_VKO_GOSTR3411_94_TEST) {
        return TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM;
    }
    if (n == 64 && selector != TV_CRYPT_VKO_STREEBOG_256 && selector != TV_CRYPT_VKO_STREEBOG_512) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    const size_t size = vkoOutputSize(selector);
    if (out == nullptr) {
        *length = size;
        return TV_CRYPT_OK;
    }
    if (*length < size) {
        *length = size;
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    uint8_t buf[64] = {};
    Limb u[kMaxLimbs] = {}, x[kMaxLimbs] = {}, y[kMaxLimbs] = {};
    // An empty UKM counts as 1. Otherwise up to n bytes are zero-padded to 64 and read as eight
    // limbs. An all-zero UKM is rejected because it would make t zero.
    if (ukm_length == 0) {
        u[0] = 1;
    } else {
        std::memcpy(buf, ukm, ukm_length);
        limbsFromBytes<8>(u, buf);
        if (isZeroMask<8>(u) != 0) {
            return TV_CRYPT_ERR_INVALID_ARGUMENT;
        }
    }
    // Because ukm_length <= n, copying n peer bytes overwrites any UKM bytes left in buf.
    std::memcpy(buf, peer, n);
    limbsFromBytes<8>(x, buf);
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, peer + n, n);
    limbsFromBytes<8>(y, buf);
    // The peer point is checked before it is multiplied by the secret scalar.
    if (!validPublic(c, x, y)) {
        return TV_CRYPT_ERR_INVALID_KEY;
    }
    uint8_t point[128];
    int rc = n == 32 ? sharedPoint<4>(key, x, y, u, point) : sharedPoint<8>(key, x, y, u, point);
    if (rc == TV_CRYPT_OK) {
        // written starts at size, so hashOneShot's short-buffer check passes. The selector is
        // passed unchanged as the hash type over x || y. Example: a 256-bit curve with a 34.11-94
        // selector hashes 64 bytes into 32.
        size_t written = size;
        rc = hashOneShot(selector, point, 2 * n, out, &written);
        if (rc == TV_CRYPT_OK) {
            *length = written;
        }
    }
    wipe(point, sizeof point);
    wipe(u, sizeof u);
    return rc;
}
