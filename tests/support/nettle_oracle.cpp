/*
 * Wraps nettle as an independent check of GOST R 34.10 keys, signatures and VKO agreement, plus
 * Streebog, GOST R 34.11-94 and HMAC digests. Keys and points cross the interface as little-endian
 * bytes, x then y. Signatures arrive big-endian, s then r. The size argument picks the curve, and
 * Mpz and randomBytes serve the key and verify functions.
 */
#include "support/nettle_oracle.h"

#include <stdexcept>

#include <gmp.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>
#include <nettle/gosthash94.h>
#include <nettle/hmac.h>
#include <nettle/streebog.h>
#include <sys/random.h>

namespace softtoken_test {

namespace {

// A size of 64 selects the 512-bit curve; any other size, 32 included, selects the 256-bit curve
// gc256b.
const ecc_curve* curveOf(size_t size) {
    return size == 64 ? nettle_get_gost_gc512a() : nettle_get_gost_gc256b();
}

// nettle's random callback; the context is ignored. The loop repeats because getrandom may fill
// fewer bytes than asked, and it throws on an error or a zero return.
void randomBytes(void*, size_t len, uint8_t* out) {
    while (len > 0) {
        const ssize_t n = getrandom(out, len, 0);
        if (n <= 0) {
            throw std::runtime_error("getrandom");
        }
        out += n;
        len -= static_cast<size_t>(n);
    }
}

// Ties a GMP integer's init and clear to scope, so early returns in nettleVerify do not leak it.
struct Mpz {
    mpz_t v;
    Mpz() { mpz_init(v); }
    ~Mpz() { mpz_clear(v); }
};

void fromLe(mpz_t z, const unsigned char* p, size_t n) {
    mpz_import(z, n, -1, 1, 0, 0, p);
}

void fromBe(mpz_t z, const unsigned char* p, size_t n) {
    mpz_import(z, n, 1, 1, 0, 0, p);
}

// Pads to n bytes, least significant first. For example, 0x0102 with n = 4 gives 02 01 00 00.
Bytes toLe(const mpz_t z, size_t n) {
    Bytes out(n, 0);
    size_t count = 0;
    mpz_export(out.data(), &count, -1, 1, 0, 0, z);
    return out;
}

}  // namespace

// Returns the private scalar and the public point, each coordinate size bytes. The point is x then
// y, so publicLe is 2 * size long.
NettleKey nettleGenerate(size_t size) {
    ecc_scalar priv;
    ecc_point pub;
    ecc_scalar_init(&priv, curveOf(size));
    ecc_point_init(&pub, curveOf(size));
    ecc_scalar_random(&priv, nullptr, randomBytes);
    ecc_point_mul_g(&pub, &priv);
    Mpz d, x, y;
    ecc_scalar_get(&priv, d.v);
    ecc_point_get(&pub, x.v, y.v);
    NettleKey k{toLe(d.v, size), toLe(x.v, size)};
    const Bytes ly = toLe(y.v, size);
    k.publicLe.insert(k.publicLe.end(), ly.begin(), ly.end());
    ecc_scalar_clear(&priv);
    ecc_point_clear(&pub);
    return k;
}

// Wrong lengths or a point off the curve answer false rather than throwing. The first half of the
// signature is s, the second r.
bool nettleVerify(size_t size, const Bytes& publicLe, const Bytes& hash, const Bytes& signature) {
    if (publicLe.size() != 2 * size || signature.size() != 2 * size) {
        return false;
    }
    Mpz x, y;
    fromLe(x.v, publicLe.data(), size);
    fromLe(y.v, publicLe.data() + size, size);
    ecc_point pub;
    ecc_point_init(&pub, curveOf(size));
    if (!ecc_point_set(&pub, x.v, y.v)) {
        ecc_point_clear(&pub);
        return false;
    }
    dsa_signature sig;
    dsa_signature_init(&sig);
    fromBe(sig.s, signature.data(), size);
    fromBe(sig.r, signature.data() + size, size);
    const bool ok = gostdsa_verify(&pub, hash.size(), hash.data(), &sig) == 1;
    dsa_signature_clear(&sig);
    ecc_point_clear(&pub);
    return ok;
}

// Throws when nettle rejects the scalar or the point. Returns the 2 * size bytes gostdsa_vko
// writes for the agreed point, unhashed.
Bytes nettleVko(size_t size, const Bytes& privateLe, const Bytes& peerPublicLe, const Bytes& ukm) {
    Mpz d, x, y;
    fromLe(d.v, privateLe.data(), size);
    fromLe(x.v, peerPublicLe.data(), size);
    fromLe(y.v, peerPublicLe.data() + size, size);
    ecc_scalar priv;
    ecc_point pub;
    ecc_scalar_init(&priv, curveOf(size));
    ecc_point_init(&pub, curveOf(size));
    if (!ecc_scalar_set(&priv, d.v) || !ecc_point_set(&pub, x.v, y.v)) {
        throw std::runtime_error("bad key for nettle");
    }
    Bytes out(2 * size);
    gostdsa_vko(&priv, &pub, ukm.size(), ukm.data(), out.data());
    ecc_scalar_clear(&priv);
    ecc_point_clear(&pub);
    return out;
}

Bytes nettleStreebog256(const Bytes& data) {
    streebog256_ctx ctx;
    streebog256_init(&ctx);
    streebog256_update(&ctx, data.size(), data.data());
    Bytes out(STREEBOG256_DIGEST_SIZE);
    streebog256_digest(&ctx, out.size(), out.data());
    return out;
}

Bytes nettleStreebog512(const Bytes& data) {
    streebog512_ctx ctx;
    streebog512_init(&ctx);
    streebog512_update(&ctx, data.size(), data.data());
    Bytes out(STREEBOG512_DIGEST_SIZE);
    streebog512_digest(&ctx, out.size(), out.data());
    return out;
}

Bytes nettleGost94cp(const Bytes& data) {
    gosthash94cp_ctx ctx;
    gosthash94cp_init(&ctx);
    gosthash94cp_update(&ctx, data.size(), data.data());
    Bytes out(GOSTHASH94CP_DIGEST_SIZE);
    gosthash94cp_digest(&ctx, out.size(), out.data());
    return out;
}

// The result is 32 bytes whatever the key length.
Bytes nettleHmacStreebog256(const Bytes& key, const Bytes& data) {
    hmac_streebog256_ctx ctx;
    hmac_streebog256_set_key(&ctx, key.size(), key.data());
    hmac_streebog256_update(&ctx, data.size(), data.data());
    Bytes out(STREEBOG256_DIGEST_SIZE);
    hmac_streebog256_digest(&ctx, out.size(), out.data());
    return out;
}

}  // namespace softtoken_test
