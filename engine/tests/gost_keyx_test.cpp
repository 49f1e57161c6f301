// GOST key transport and key agreement through EVP with the engine's pkey methods. The oracles
// are independent: libgcrypt multiplies the points and hashes them (GOST R 34.11-94, Streebog),
// KDF_TREE is rebuilt from libgcrypt's HMAC-Streebog, and the wrapped keys are opened with
// tv_crypt's separately tested unwrap and KImp15 under those keys.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <tv_crypt.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "gost-common/gost_asn1.h"
#include "soft_key_support.h"
#include "tv/hex.h"
#include "tv_engine.h"
#include "util/crypt_context.h"
#include "util/errors.h"

namespace {

using namespace tvtest;

class GostKeyx : public EngineSuite {
protected:
    // gcry_check_version must run before any other libgcrypt call, so it comes ahead of the engine
    // set-up that the tests below rely on.
    static void SetUpTestSuite() {
        gcry_check_version(nullptr);
        EngineSuite::SetUpTestSuite();
    }
};

// Reasons of the engine library on the queue, oldest first; the queue is emptied.
std::vector<int> engineReasons() {
    // Every queued error is popped, whatever its library, so the queue is empty afterwards; only
    // reasons raised under the engine's library code are kept, in the order they were pushed.
    std::vector<int> reasons;
    unsigned long e = 0;
    while ((e = ERR_get_error()) != 0) {
        if (ERR_GET_LIB(e) == ERR_TVENG_library_code()) {
            reasons.push_back(ERR_GET_REASON(e));
        }
    }
    return reasons;
}

// Takes its argument by value and returns it reversed; the helpers use it to swap between
// OpenSSL's little-endian layout and libgcrypt's big-endian numbers.
Bytes reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

size_t sizeOf(const EVP_PKEY* pkey) {
    // Byte length of one coordinate or scalar: 64 for GOST 2012-512 keys, 32 for every other base
    // id (2001 and 2012-256).
    return EVP_PKEY_get_base_id(pkey) == NID_id_GostR3410_2012_512 ? 64 : 32;
}

// libgcrypt's names of the curves and the cofactors of the published sets.
const char* gcryCurve(int nid) {
    // Several OpenSSL parameter sets share one curve, so they map to the same libgcrypt name (for
    // example the 2001 XchA set and tc26 256-B both use the CryptoPro A curve); any nid not listed
    // falls to the 512-bit C curve.
    switch (nid) {
        case NID_id_GostR3410_2001_CryptoPro_A_ParamSet:
        case NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet:
        case NID_id_tc26_gost_3410_2012_256_paramSetB:
            return "GOST2001-CryptoPro-A";
        case NID_id_GostR3410_2001_CryptoPro_B_ParamSet:
        case NID_id_tc26_gost_3410_2012_256_paramSetC:
            return "GOST2001-CryptoPro-B";
        case NID_id_GostR3410_2001_CryptoPro_C_ParamSet:
        case NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet:
        case NID_id_tc26_gost_3410_2012_256_paramSetD:
            return "GOST2001-CryptoPro-C";
        case NID_id_tc26_gost_3410_2012_256_paramSetA:
            return "GOST2012-256-A";
        case NID_id_tc26_gost_3410_2012_512_paramSetA:
            return "GOST2012-512-tc26-A";
        case NID_id_tc26_gost_3410_2012_512_paramSetB:
            return "GOST2012-512-tc26-B";
        default:
            return "GOST2012-512-tc26-C";
    }
}

unsigned long cofactorOf(int nid) {
    // Only tc26 256-A and 512-C have cofactor 4 here; every other set is treated as cofactor 1.
    return nid == NID_id_tc26_gost_3410_2012_256_paramSetA ||
                   nid == NID_id_tc26_gost_3410_2012_512_paramSetC
               ? 4
               : 1;
}

// Public point of a key as x || y little-endian, read through OpenSSL's EC.
Bytes publicLe(const EVP_PKEY* pkey) {
    // n is the coordinate width, so the result is always 2n bytes: 64 for 256-bit keys and 128 for
    // 512-bit keys.
    const size_t n = sizeOf(pkey);
    const EC_KEY* ec = ecOf(pkey);
    openssl::BignumPtr x(BN_new()), y(BN_new());
    EXPECT_EQ(EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec),
                                              x.get(), y.get(), nullptr),
              1);
    Bytes out(2 * n);
    // BN_bn2lebinpad writes the coordinate little-endian and zero-pads it to exactly n bytes, so
    // short coordinates still keep y at offset n.
    BN_bn2lebinpad(x.get(), out.data(), static_cast<int>(n));
    BN_bn2lebinpad(y.get(), out.data() + n, static_cast<int>(n));
    return out;
}

// (cofactor · UKM · d) · Q by libgcrypt, hashed as x || y little-endian with `md`; the UKM is a
// little-endian number.
Bytes gcryVko(const EVP_PKEY* own, const EVP_PKEY* peer, const Bytes& ukmLe, int md) {
    // The scalar is folded first so libgcrypt does a single multiplication: t = cofactor · ((UKM ·
    // d) mod q) mod q, and then t · Q equals (cofactor · UKM · d) · Q because Q has order q. For
    // example, cofactor 4 with UKM · d ≡ 5 (mod q) gives t = 20 mod q.
    const size_t n = sizeOf(own);
    const int curve = curveOf(own);
    openssl::BnCtxPtr bnCtx(BN_CTX_new());
    // The UKM bytes are read as a little-endian number, which is why gcryKeg reverses its
    // big-endian UKM slice before calling.
    openssl::BignumPtr t(BN_lebin2bn(ukmLe.data(), static_cast<int>(ukmLe.size()), nullptr));
    const BIGNUM* q = EC_GROUP_get0_order(EC_KEY_get0_group(ecOf(own)));
    BN_mod_mul(t.get(), t.get(), EC_KEY_get0_private_key(ecOf(own)), q, bnCtx.get());
    BN_mul_word(t.get(), cofactorOf(curve));
    // The reduction after multiplying by the cofactor keeps t below q, so it always fits the n
    // bytes that BN_bn2binpad pads to.
    BN_mod(t.get(), t.get(), q, bnCtx.get());
    Bytes tBe(n);
    BN_bn2binpad(t.get(), tBe.data(), static_cast<int>(n));

    const Bytes q2 = publicLe(peer);
    // A single byte 0x04 starts the uncompressed point encoding that libgcrypt's ecdh decryption
    // expects, followed by x and y in big-endian order.
    Bytes e{4};
    const Bytes xBe = reversed(Bytes(q2.begin(), q2.begin() + static_cast<long>(n)));
    const Bytes yBe = reversed(Bytes(q2.begin() + static_cast<long>(n), q2.end()));
    e.insert(e.end(), xBe.begin(), xBe.end());
    e.insert(e.end(), yBe.begin(), yBe.end());
    gcry_sexp_t raw = nullptr;
    // The folded scalar t is passed as the private d, so libgcrypt's ECDH "decryption" returns t ·
    // Q, the shared point.
    gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve %s) (d %b)))", gcryCurve(curve),
                    static_cast<int>(n), tBe.data());
    Sexp key(raw);
    gcry_sexp_build(&raw, nullptr, "(enc-val (ecdh (e %b)))", static_cast<int>(e.size()), e.data());
    Sexp enc(raw);
    // raw is cleared so that a failed decryption leaves no stale pointer to wrap.
    raw = nullptr;
    if (gcry_pk_decrypt(&raw, enc.get(), key.get()) != 0) {
        ADD_FAILURE() << "libgcrypt point multiplication failed";
        return {};
    }
    Sexp shared(raw);
    size_t length = 0;
    // Element 1 of the result is the data after its token name: an uncompressed point of 0x04
    // followed by two n-byte coordinates, so its length must be 2n + 1 (65 for 256-bit curves, 129
    // for 512-bit ones).
    const char* point = gcry_sexp_nth_data(shared.get(), 1, &length);
    if (point == nullptr || length != 2 * n + 1) {
        ADD_FAILURE() << "libgcrypt point of length " << length;
        return {};
    }
    // The 0x04 byte is skipped; each big-endian coordinate is then reversed so the digest is taken
    // over x || y little-endian, the same layout publicLe produces.
    const Bytes be(point + 1, point + length);
    Bytes input = reversed(Bytes(be.begin(), be.begin() + static_cast<long>(n)));
    const Bytes y = reversed(Bytes(be.begin() + static_cast<long>(n), be.end()));
    input.insert(input.end(), y.begin(), y.end());
    // The output length follows the chosen digest: 32 bytes for GOST R 34.11-94 and Streebog-256,
    // 64 for Streebog-512.
    Bytes digest(gcry_md_get_algo_dlen(md));
    gcry_md_hash_buffer(md, digest.data(), input.data(), input.size());
    return digest;
}

// A one-shot HMAC-Streebog-256 that always returns 32 bytes; none of the libgcrypt return codes
// are checked.
Bytes hmacStreebog256(const Bytes& key, const Bytes& data) {
    gcry_md_hd_t h = nullptr;
    gcry_md_open(&h, GCRY_MD_STRIBOG256, GCRY_MD_FLAG_HMAC);
    gcry_md_setkey(h, key.data(), key.size());
    gcry_md_write(h, data.data(), data.size());
    const unsigned char* mac = gcry_md_read(h, GCRY_MD_STRIBOG256);
    Bytes out(mac, mac + 32);
    gcry_md_close(h);
    return out;
}

// KEG of GOST TLS: VKO with the first 16 UKM bytes (big-endian), then for 256-bit keys
// KDF_TREE(K, "kdf tree", UKM[16..24), R = 1, L = 512) from HMAC-Streebog-256.
Bytes gcryKeg(const EVP_PKEY* own, const EVP_PKEY* peer, const Bytes& ukm) {
    // UKM[0..16) is a big-endian number and gcryVko reads little-endian, so the slice is reversed
    // first; the caller must pass at least 24 bytes.
    const Bytes vkoUkm = reversed(Bytes(ukm.begin(), ukm.begin() + 16));
    if (EVP_PKEY_get_base_id(own) == NID_id_GostR3410_2012_512) {
        // For 512-bit keys the 64-byte Streebog-512 VKO output is the whole KEG result, with no
        // KDF step.
        return gcryVko(own, peer, vkoUkm, GCRY_MD_STRIBOG512);
    }
    const Bytes k = gcryVko(own, peer, vkoUkm, GCRY_MD_STRIBOG256);
    Bytes out;
    // KDF_TREE with a one-byte counter (R = 1) produces two 32-byte HMAC blocks, 64 bytes in
    // total, as required by L = 512.
    for (unsigned char i = 1; i <= 2; ++i) {
        // Each block is i || "kdf tree" || 0x00 || UKM[16..24) || 0x02 0x00, which is 1 + 9 + 8 +
        // 2 = 20 bytes; 0x0200 is L = 512 as a big-endian two-byte length.
        Bytes block{i};
        const char label[] = "kdf tree";
        block.insert(block.end(), label, label + sizeof label);  // with its 0x00
        block.insert(block.end(), ukm.begin() + 16, ukm.begin() + 24);
        block.push_back(0x02);
        block.push_back(0x00);
        const Bytes part = hmacStreebog256(k, block);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Binding the context to g_engine makes EVP dispatch to the engine's pkey methods rather than
// OpenSSL's built-in GOST support.
openssl::EvpPkeyCtxPtr ctxOn(EVP_PKEY* pkey) {
    return openssl::EvpPkeyCtxPtr(EVP_PKEY_CTX_new(pkey, g_engine));
}

// Uses two calls: a size query with a null output, then the real encryption. The final length may
// be smaller than the queried one, hence the resize. On any failure the test is marked failed and
// an empty vector is returned. A non-null cipher is passed through the "cipher" control, which the
// tests use to select KExp15 transport.
Bytes encryptTo(EVP_PKEY* recipient, const Bytes& cek, const char* cipher = nullptr) {
    openssl::EvpPkeyCtxPtr ctx = ctxOn(recipient);
    size_t length = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        (cipher != nullptr && EVP_PKEY_CTX_ctrl_str(ctx.get(), "cipher", cipher) != 1) ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &length, cek.data(), cek.size()) != 1) {
        ADD_FAILURE() << "encryption size query failed";
        return {};
    }
    Bytes out(length);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, cek.data(), cek.size()) != 1) {
        ADD_FAILURE() << "encryption failed";
        return {};
    }
    out.resize(length);
    return out;
}

// 1 and the key, or the result of EVP_PKEY_decrypt and nothing.
std::pair<int, Bytes> decryptWith(EVP_PKEY* recipient, const Bytes& in,
                                  const char* cipher = nullptr) {
    // -100 is a sentinel that no EVP call returns; it separates set-up failures from a refused
    // decryption.
    openssl::EvpPkeyCtxPtr ctx = ctxOn(recipient);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        (cipher != nullptr && EVP_PKEY_CTX_ctrl_str(ctx.get(), "cipher", cipher) != 1)) {
        return {-100, {}};
    }
    // The 32-byte buffer is the size of the CEK the tests send. On failure the output is cut to
    // empty, so a success compares equal to make_pair(1, cek) only when the key matches.
    Bytes out(32);
    size_t length = out.size();
    const int rc = EVP_PKEY_decrypt(ctx.get(), out.data(), &length, in.data(), in.size());
    out.resize(rc == 1 ? length : 0);
    return {rc, out};
}

GostKeyTransportPtr parseTransport(const Bytes& der) {
    // d2i advances p past the parsed bytes; a null result means the DER was refused.
    const unsigned char* p = der.data();
    return GostKeyTransportPtr(d2i_GOST_KEY_TRANSPORT(nullptr, &p, static_cast<long>(der.size())));
}

// DER of a (changed) transport through its i2d function; a failed encoding is fatal.
template <class T, class I2d>
void encodeDer(T* object, I2d i2d, Bytes& out) {
    // With a null *der, i2d allocates the encoding itself. The ASSERT can only return from this
    // void function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop their own test.
    unsigned char* der = nullptr;
    const int length = i2d(object, &der);
    ASSERT_GT(length, 0);
    out.assign(der, der + length);
    OPENSSL_free(der);
}

Bytes octets(const ASN1_OCTET_STRING* s) {
    return Bytes(s->data, s->data + s->length);
}

struct Kind {
    // An algorithm nid plus the paramset letter that generateGostKey takes for it.
    int algorithm;
    const char* paramset;
};
// Five kinds: one 2001 key, two 2012-256 and two 2012-512 sets. The KExp15 and KEG checks below
// skip the 2001 entry.
const Kind kKinds[] = {{NID_id_GostR3410_2001, "A"},
                       {NID_id_GostR3410_2012_256, "A"},
                       {NID_id_GostR3410_2012_256, "B"},
                       {NID_id_GostR3410_2012_512, "A"},
                       {NID_id_GostR3410_2012_512, "C"}};

// RFC 4357 transport to an ephemeral sender: a fresh ephemeral key and UKM every time, the
// parameter set by the key's algorithm, and a KEK that libgcrypt's VKO reproduces.
TEST_F(GostKeyx, KeyTransportMatchesIndependentVkoAndUnwrap) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(std::to_string(kind.algorithm) + kind.paramset);
        openssl::EvpPkeyPtr recipient = generateGostKey(g_engine, kind.algorithm, kind.paramset);
        ASSERT_TRUE(recipient);
        const Bytes cek = randomBytes(32);
        // Encrypting the same CEK twice must give different DER, because every call draws a new
        // ephemeral key and UKM.
        const Bytes first = encryptTo(recipient.get(), cek);
        const Bytes second = encryptTo(recipient.get(), cek);
        ASSERT_FALSE(first.empty());
        EXPECT_NE(first, second);
        for (const Bytes& der : {first, second}) {
            EXPECT_EQ(decryptWith(recipient.get(), der), std::make_pair(1, cek));
        }
        // Another key of the same kind derives another KEK: the wrap's MAC refuses it.
        openssl::EvpPkeyPtr stranger = generateGostKey(g_engine, kind.algorithm, kind.paramset);
        ASSERT_TRUE(stranger);
        // Only a non-positive result is required, since a MAC refusal may be reported as 0 or as a
        // negative value.
        EXPECT_LE(decryptWith(stranger.get(), first).first, 0);

        GostKeyTransportPtr a = parseTransport(first), b = parseTransport(second);
        ASSERT_TRUE(a && b);
        // The transport must carry an ephemeral key here: without a peer set on the context, the
        // engine generates one.
        ASSERT_NE(a->key_agreement_info->ephem_key, nullptr);
        EVP_PKEY* ephemeral = X509_PUBKEY_get0(a->key_agreement_info->ephem_key);
        EVP_PKEY* otherEphemeral = X509_PUBKEY_get0(b->key_agreement_info->ephem_key);
        ASSERT_NE(ephemeral, nullptr);
        ASSERT_NE(otherEphemeral, nullptr);
        EXPECT_EQ(curveOf(ephemeral), curveOf(recipient.get()));
        EXPECT_NE(publicLe(ephemeral), publicLe(otherEphemeral));
        // The UKM travels as eph_iv and is 8 bytes in this format; the KEK is derived from it as a
        // little-endian number.
        const Bytes ukm = octets(a->key_agreement_info->eph_iv);
        ASSERT_EQ(ukm.size(), 8u);
        EXPECT_NE(ukm, octets(b->key_agreement_info->eph_iv));
        // The cipher parameter set follows the algorithm: CryptoPro A for 2001 keys and tc26 Z for
        // every 2012 key, including 512-bit ones.
        const int paramNid = OBJ_obj2nid(a->key_agreement_info->cipher);
        EXPECT_EQ(paramNid, kind.algorithm == NID_id_GostR3410_2001
                                ? NID_id_Gost28147_89_CryptoPro_A_ParamSet
                                : NID_id_tc26_gost_28147_param_Z);

        // The KEK is always 32 bytes: a 2001 key hashes with GOST R 34.11-94 CryptoPro, and both
        // 2012 sizes hash with Streebog-256.
        const int md =
            kind.algorithm == NID_id_GostR3410_2001 ? GCRY_MD_GOSTR3411_CP : GCRY_MD_STRIBOG256;
        // The recipient side (recipient's private key with the ephemeral public key) gives the
        // same point as the sender side, which is what the engine must have used.
        const Bytes kek = gcryVko(recipient.get(), ephemeral, ukm, md);
        ASSERT_EQ(kek.size(), 32u);
        tv_crypt_wrapped_key record{};
        std::memcpy(record.ukm, ukm.data(), 8);
        record.ukm_length = 8;
        // The lengths are checked before the fixed-size memcpy calls, so a wrong-size field fails
        // the test instead of overrunning the record.
        ASSERT_EQ(a->key_info->encrypted_key->length, 32);
        ASSERT_EQ(a->key_info->imit->length, 4);
        std::memcpy(record.encrypted_key, a->key_info->encrypted_key->data, 32);
        std::memcpy(record.mac, a->key_info->imit->data, 4);
        Bytes opened(32);
        // The s-box selector for tv_crypt comes from the parameter set read from the transport,
        // not from the key kind.
        const int sbox = paramNid == NID_id_Gost28147_89_CryptoPro_A_ParamSet ? 17 : 16;
        ASSERT_EQ(tv_crypt_key_unwrap_cryptopro(tv_eng_get0_crypt(), sbox, kek.data(), kek.size(),
                                                &record, opened.data(), opened.size()),
                  TV_CRYPT_OK);
        EXPECT_EQ(tv::hex::encode(opened), tv::hex::encode(cek));
    }
}

// KExp15 transport (Magma and Kuznyechik): the exported key opens with KImp15 under a KEG that
// libgcrypt and an independent KDF_TREE reproduce.
TEST_F(GostKeyx, Kexp15TransportMatchesIndependentKeg) {
    for (const Kind& kind : kKinds) {
        // KExp15 transport is only exercised with 2012 keys, each with both ciphers.
        if (kind.algorithm == NID_id_GostR3410_2001) {
            continue;
        }
        for (const char* cipher : {"magma", "kuznyechik"}) {
            SCOPED_TRACE(std::to_string(kind.algorithm) + kind.paramset + cipher);
            openssl::EvpPkeyPtr recipient =
                generateGostKey(g_engine, kind.algorithm, kind.paramset);
            ASSERT_TRUE(recipient);
            const Bytes cek = randomBytes(32);
            const Bytes der = encryptTo(recipient.get(), cek, cipher);
            ASSERT_FALSE(der.empty());
            EXPECT_EQ(decryptWith(recipient.get(), der, cipher), std::make_pair(1, cek));
            openssl::EvpPkeyPtr stranger = generateGostKey(g_engine, kind.algorithm, kind.paramset);
            ASSERT_TRUE(stranger);
            EXPECT_LE(decryptWith(stranger.get(), der, cipher).first, 0);

            const unsigned char* p = der.data();
            PsKeyTransportPtr transport(
                d2i_PSKeyTransport_gost(nullptr, &p, static_cast<long>(der.size())));
            ASSERT_TRUE(transport);
            ASSERT_NE(transport->ukm, nullptr);
            // The 32-byte UKM is split up: bytes 0..16 feed VKO, 16..24 feed the KDF_TREE seed,
            // and the IV starts at 24 (4 bytes for Magma, 8 for Kuznyechik).
            const Bytes ukm = octets(transport->ukm);
            ASSERT_EQ(ukm.size(), 32u);
            EVP_PKEY* ephemeral = X509_PUBKEY_get0(transport->ephem_key);
            ASSERT_NE(ephemeral, nullptr);
            // The first 32 bytes of the 64-byte KEG are passed to KImp15 as one key and the last
            // 32 as the other, in that order.
            const Bytes k = gcryKeg(recipient.get(), ephemeral, ukm);
            ASSERT_EQ(k.size(), 64u);
            const bool magma = std::string(cipher) == "magma";
            const Bytes psexp = octets(transport->psexp);
            // Both sizes are the 32-byte CEK plus 8 bytes for Magma or 16 for Kuznyechik.
            EXPECT_EQ(psexp.size(), magma ? 40u : 48u);
            Bytes opened(32);
            ASSERT_EQ(tv_crypt_kimp15(tv_eng_get0_crypt(), magma ? 32 : 48, k.data(), 32,
                                      k.data() + 32, 32, psexp.data(), psexp.size(),
                                      ukm.data() + 24, magma ? 4 : 8, opened.data(), opened.size()),
                      TV_CRYPT_OK);
            EXPECT_EQ(tv::hex::encode(opened), tv::hex::encode(cek));
        }
    }
}

// Same two-call pattern as encryptTo. The UKM is given as hex through the "ukmhex" control, and an
// optional "cipher" control switches the derivation from VKO to KEG.
Bytes derive(EVP_PKEY* own, EVP_PKEY* peer, const Bytes& ukm, const char* cipher) {
    openssl::EvpPkeyCtxPtr ctx = ctxOn(own);
    size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_CTX_ctrl_str(ctx.get(), "ukmhex", tv::hex::encode(ukm).c_str()) != 1 ||
        (cipher != nullptr && EVP_PKEY_CTX_ctrl_str(ctx.get(), "cipher", cipher) != 1) ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) {
        ADD_FAILURE() << "derive set-up failed";
        return {};
    }
    Bytes out(length);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1) {
        ADD_FAILURE() << "derive failed";
        return {};
    }
    out.resize(length);
    return out;
}

// Derive: VKO (32 bytes) by default, KEG (64 bytes) with cipher "magma"; both sides agree and
// libgcrypt reproduces both.
TEST_F(GostKeyx, DeriveGivesVkoOrKegAsTheOraclesDo) {
    for (const Kind& kind : kKinds) {
        const bool is2001 = kind.algorithm == NID_id_GostR3410_2001;
        SCOPED_TRACE(std::to_string(kind.algorithm) + kind.paramset);
        openssl::EvpPkeyPtr a = generateGostKey(g_engine, kind.algorithm, kind.paramset);
        openssl::EvpPkeyPtr b = generateGostKey(g_engine, kind.algorithm, kind.paramset);
        ASSERT_TRUE(a && b);
        const Bytes ukm8 = randomBytes(8);
        const Bytes vko = derive(a.get(), b.get(), ukm8, nullptr);
        EXPECT_EQ(vko.size(), 32u);
        // Swapping own and peer must give the same secret, because both sides compute the same
        // point.
        EXPECT_EQ(vko, derive(b.get(), a.get(), ukm8, nullptr));
        // The 8-byte UKM is handed to gcryVko unreversed, so the engine must also read a derive
        // UKM of this length as little-endian.
        EXPECT_EQ(tv::hex::encode(vko),
                  tv::hex::encode(gcryVko(a.get(), b.get(), ukm8,
                                          is2001 ? GCRY_MD_GOSTR3411_CP : GCRY_MD_STRIBOG256)));
        // 2001 keys have no KEG, so only the VKO result is checked for them.
        if (is2001) {
            continue;
        }

        const Bytes ukm32 = randomBytes(32);
        // KEG needs a 32-byte UKM; it is 32 bytes for 256-bit keys (after KDF_TREE) and the
        // 64-byte Streebog-512 VKO for 512-bit keys.
        const Bytes keg = derive(a.get(), b.get(), ukm32, "magma");
        EXPECT_EQ(keg.size(), 64u);
        EXPECT_EQ(keg, derive(b.get(), a.get(), ukm32, "magma"));
        EXPECT_EQ(tv::hex::encode(keg), tv::hex::encode(gcryKeg(a.get(), b.get(), ukm32)));
    }
}

// Lengths in a received transport are checked before anything is read at a fixed size.
TEST_F(GostKeyx, MalformedTransportsAreRefusedWithTheirReason) {
    openssl::EvpPkeyPtr recipient = generateGostKey(g_engine, NID_id_GostR3410_2012_256, "A");
    ASSERT_TRUE(recipient);
    const Bytes good = encryptTo(recipient.get(), randomBytes(32));
    ASSERT_FALSE(good.empty());
    // Each case changes one field of a valid transport to a wrong length and names the engine
    // reason expected first on the queue.
    const struct {
        const char* what;
        void (*change)(GOST_KEY_TRANSPORT*);
        int reason;
    } cases[] = {
        {"imit of 8 bytes",
         [](GOST_KEY_TRANSPORT* t) { ASN1_OCTET_STRING_set(t->key_info->imit, nullptr, 8); },
         tveng::wrong_mac_len},
        {"UKM of 16 bytes",
         [](GOST_KEY_TRANSPORT* t) {
             ASN1_OCTET_STRING_set(t->key_agreement_info->eph_iv, nullptr, 16);
         },
         tveng::wrong_ukm_len},
        {"encrypted key of 31 bytes",
         [](GOST_KEY_TRANSPORT* t) {
             ASN1_OCTET_STRING_set(t->key_info->encrypted_key, nullptr, 31);
         },
         tveng::wrong_key_len},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GostKeyTransportPtr t = parseTransport(good);
        ASSERT_TRUE(t);
        // ASN1_OCTET_STRING_set with null data only resizes the field; only its length matters to
        // the check.
        c.change(t.get());
        Bytes bad;
        ASSERT_NO_FATAL_FAILURE(encodeDer(t.get(), i2d_GOST_KEY_TRANSPORT, bad));
        // The queue is cleared so that only errors from this decryption are read.
        ERR_clear_error();
        EXPECT_LE(decryptWith(recipient.get(), bad).first, 0);
        const std::vector<int> reasons = engineReasons();
        // The specific length reason is pushed first, and the general parsing reason is added on
        // top of it.
        ASSERT_GE(reasons.size(), 2u);
        EXPECT_EQ(reasons[0], c.reason);
        EXPECT_EQ(reasons[1], tveng::error_parsing_key_transport_info);
    }
    // Ephemeral keys that are no GOST keys of our size.
    std::vector<openssl::EvpPkeyPtr> foreign;
    // The foreign keys are a P-256 EC key, a 1024-bit RSA key, and a GOST 512-bit key whose size
    // does not match the 256-bit recipient.
    foreign.emplace_back(EVP_PKEY_new());
    EC_KEY* p256 = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    ASSERT_EQ(EC_KEY_generate_key(p256), 1);
    ASSERT_EQ(EVP_PKEY_assign_EC_KEY(foreign.back().get(), p256), 1);
    foreign.emplace_back(EVP_PKEY_new());
    RSA* rsa = RSA_new();
    openssl::BignumPtr e(BN_new());
    BN_set_word(e.get(), RSA_F4);
    ASSERT_EQ(RSA_generate_key_ex(rsa, 1024, e.get(), nullptr), 1);
    ASSERT_EQ(EVP_PKEY_assign_RSA(foreign.back().get(), rsa), 1);
    foreign.push_back(generateGostKey(g_engine, NID_id_GostR3410_2012_512, "A"));
    for (const openssl::EvpPkeyPtr& key : foreign) {
        SCOPED_TRACE(EVP_PKEY_get_base_id(key.get()));
        GostKeyTransportPtr t = parseTransport(good);
        ASSERT_TRUE(t);
        // X509_PUBKEY_set replaces the ephemeral key inside the parsed transport, so only that
        // field differs from the good DER.
        ASSERT_EQ(X509_PUBKEY_set(&t->key_agreement_info->ephem_key, key.get()), 1);
        Bytes bad;
        ASSERT_NO_FATAL_FAILURE(encodeDer(t.get(), i2d_GOST_KEY_TRANSPORT, bad));
        ERR_clear_error();
        // These keys must give exactly 0, with wrong_key as the most recent engine reason; other
        // reasons may come before it.
        EXPECT_EQ(decryptWith(recipient.get(), bad).first, 0);
        const std::vector<int> reasons = engineReasons();
        ASSERT_FALSE(reasons.empty());
        EXPECT_EQ(reasons.back(), tveng::wrong_key);
    }

    ERR_clear_error();
    // Twenty bytes of valid DER are a truncated transport. The engine reports it with exactly two
    // reasons: its own ERR_R_INTERNAL_ERROR, then the parsing reason.
    const Bytes garbage(good.begin(), good.begin() + 20);
    EXPECT_LE(decryptWith(recipient.get(), garbage).first, 0);
    const std::vector<int> reasons = engineReasons();
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons[0], ERR_R_INTERNAL_ERROR);
    EXPECT_EQ(reasons[1], tveng::error_parsing_key_transport_info);

    // A KExp15 transport without its UKM.
    const Bytes ps = encryptTo(recipient.get(), randomBytes(32), "kuznyechik");
    const unsigned char* p = ps.data();
    PsKeyTransportPtr transport(d2i_PSKeyTransport_gost(nullptr, &p, static_cast<long>(ps.size())));
    ASSERT_TRUE(transport);
    // The UKM is freed and cleared so that the encoder leaves it out; encodeDer succeeding shows
    // the field is optional in the encoding.
    ASN1_OCTET_STRING_free(transport->ukm);
    transport->ukm = nullptr;
    Bytes noUkm;
    ASSERT_NO_FATAL_FAILURE(encodeDer(transport.get(), i2d_PSKeyTransport_gost, noUkm));
    ERR_clear_error();
    EXPECT_LE(decryptWith(recipient.get(), noUkm, "kuznyechik").first, 0);
    const std::vector<int> psReasons = engineReasons();
    ASSERT_GE(psReasons.size(), 2u);
    EXPECT_EQ(psReasons[0], tveng::wrong_ukm_len);
    EXPECT_EQ(psReasons[1], tveng::error_parsing_key_transport_info);
}

// A short output buffer is refused instead of written past.
TEST_F(GostKeyx, EncryptRefusesAShortOutputBuffer) {
    openssl::EvpPkeyPtr recipient = generateGostKey(g_engine, NID_id_GostR3410_2012_512, "A");
    ASSERT_TRUE(recipient);
    openssl::EvpPkeyCtxPtr ctx = ctxOn(recipient.get());
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    const Bytes cek = randomBytes(32);
    size_t length = 0;
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, cek.data(), cek.size()), 1);
    // The buffer has 8 extra bytes filled with 0xA5, while the claimed capacity is one byte short
    // of the queried size. With a queried size L, the buffer is L + 8 bytes and L - 1 is claimed,
    // so the last 9 bytes start exactly at the first byte past the claim.
    Bytes out(length + 8, 0xA5);
    length -= 1;
    EXPECT_LE(EVP_PKEY_encrypt(ctx.get(), out.data(), &length, cek.data(), cek.size()), 0);
    // The refusal must raise buffer_too_small and nothing else from the engine.
    EXPECT_EQ(engineReasons(), std::vector<int>{tveng::buffer_too_small});
    // None of the 9 bytes past the claimed capacity may have been written.
    EXPECT_EQ(Bytes(out.end() - 9, out.end()), Bytes(9, 0xA5));
}

// A valid signature verifies; a changed one gives 0 and no error.
TEST_F(GostKeyx, VerifyOfAChangedSignatureIsQuiet) {
    openssl::EvpPkeyPtr key = generateGostKey(g_engine, NID_id_GostR3410_2012_256, "B");
    ASSERT_TRUE(key);
    const Bytes hash = randomBytes(32);
    openssl::EvpPkeyCtxPtr sign = ctxOn(key.get());
    // A 64-byte buffer fits a 2012-256 signature.
    size_t length = 64;
    Bytes sig(length);
    ASSERT_EQ(EVP_PKEY_sign_init(sign.get()), 1);
    ASSERT_EQ(EVP_PKEY_sign(sign.get(), sig.data(), &length, hash.data(), hash.size()), 1);
    openssl::EvpPkeyCtxPtr verify = ctxOn(key.get());
    ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
    EXPECT_EQ(EVP_PKEY_verify(verify.get(), sig.data(), sig.size(), hash.data(), hash.size()), 1);
    // Flipping one bit keeps the signature's length, so verification has to run fully and reject
    // it.
    sig[10] ^= 1;
    ERR_clear_error();
    EXPECT_EQ(EVP_PKEY_verify(verify.get(), sig.data(), sig.size(), hash.data(), hash.size()), 0);
    // ERR_peek_error checks every library, so a mismatch must leave the whole queue empty, not
    // only the engine's part.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace

namespace {

// Round-tripping through SubjectPublicKeyInfo DER gives a key with the public point only. No
// return value is checked, so callers test the result for null.
openssl::EvpPkeyPtr publicOnly(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    const unsigned char* p = der;
    openssl::EvpPkeyPtr pub(d2i_PUBKEY(nullptr, &p, length));
    OPENSSL_free(der);
    return pub;
}

// A static sender (the context's peer key) sends no ephemeral key: the recipient names the
// sender as its peer. A sender without private key is refused.
TEST_F(GostKeyx, StaticSenderKeyTransport) {
    openssl::EvpPkeyPtr recipient = generateGostKey(g_engine, NID_id_GostR3410_2012_256, "A");
    openssl::EvpPkeyPtr sender = generateGostKey(g_engine, NID_id_GostR3410_2012_256, "A");
    ASSERT_TRUE(recipient && sender);
    openssl::EvpPkeyPtr recipientPub = publicOnly(recipient.get());
    openssl::EvpPkeyPtr senderPub = publicOnly(sender.get());
    ASSERT_TRUE(recipientPub && senderPub);
    const Bytes cek = randomBytes(32);

    openssl::EvpPkeyCtxPtr ctx = ctxOn(recipientPub.get());
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    // With a peer holding a private key, the encryption uses the sender's static key and no
    // ephemeral one.
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), sender.get()), 1);
    Bytes der(512);
    size_t length = der.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), der.data(), &length, cek.data(), cek.size()), 1);
    der.resize(length);
    GostKeyTransportPtr transport = parseTransport(der);
    ASSERT_TRUE(transport);
    // A null ephem_key in the parsed transport confirms that no ephemeral key was sent.
    EXPECT_EQ(transport->key_agreement_info->ephem_key, nullptr);

    openssl::EvpPkeyCtxPtr open = ctxOn(recipient.get());
    ASSERT_EQ(EVP_PKEY_decrypt_init(open.get()), 1);
    Bytes out(32);
    length = out.size();
    ERR_clear_error();
    // The transport names no sender, so decryption without a peer must give 0 with no_peer_key as
    // the only engine reason.
    EXPECT_EQ(EVP_PKEY_decrypt(open.get(), out.data(), &length, der.data(), der.size()), 0);
    EXPECT_EQ(engineReasons(), std::vector<int>{tveng::no_peer_key});
    // The sender's public key is enough for the recipient to rebuild the same KEK.
    ASSERT_EQ(EVP_PKEY_derive_set_peer(open.get(), senderPub.get()), 1);
    ASSERT_EQ(EVP_PKEY_decrypt(open.get(), out.data(), &length, der.data(), der.size()), 1);
    EXPECT_EQ(tv::hex::encode(out), tv::hex::encode(cek));

    openssl::EvpPkeyCtxPtr refused = ctxOn(recipientPub.get());
    ASSERT_EQ(EVP_PKEY_encrypt_init(refused.get()), 1);
    // The peer here has no private key, so the sender side cannot compute VKO.
    ASSERT_EQ(EVP_PKEY_derive_set_peer(refused.get(), senderPub.get()), 1);
    length = 512;
    Bytes unused(512);
    ERR_clear_error();
    EXPECT_LE(EVP_PKEY_encrypt(refused.get(), unused.data(), &length, cek.data(), cek.size()), 0);
    // A sender with only a public key is refused with function_not_permitted alone.
    EXPECT_EQ(engineReasons(), std::vector<int>{tveng::function_not_permitted});
}

}  // namespace
