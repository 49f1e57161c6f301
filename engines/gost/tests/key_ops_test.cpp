// GOST R 34.10 key operations of the engine in software: the published signature example,
// the "paramset" names, certificates both ways with GnuTLS's certtool, VKO against nettle, key
// transport and CMS envelopes through the openssl command line.
#include <gtest/gtest.h>

#include <gmp.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>
#include <nettle/gosthash94.h>
#include <nettle/streebog.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "gost-common/gost_asn1.h"
#include "gost_err.h"
#include "orig/gost_ameth.h"
#include "orig/gost_keys.h"
#include "orig/gost_mac_key.h"
#include "gost_test_helpers.h"
#include "tv/openssl_handles.h"

using gosttest::Bytes;
using gosttest::decryptKey;
using gosttest::hex;
using gosttest::run;

namespace {

// Takes the vector by value, so the caller's bytes stay as they are. The example digest is written
// most significant byte first and is handed to the engine reversed.
Bytes reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// Matches any entry on the queue, not only the last one. It drains the whole queue, so the next
// check starts from nothing, and a second call for the same failure returns false.
bool lastGostReason(int reason) {
    bool found = false;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        // After the first match the `||` skips the comparison, but the loop still pops every
        // entry, so the queue always ends empty.
        found = found || (ERR_GET_LIB(code) == ERR_GOST_lib() && ERR_GET_REASON(code) == reason);
    }
    return found;
}

// Returns the key's EC_KEY without taking a reference, so it must not be freed and lives only as
// long as the EVP_PKEY.
EC_KEY* ecOf(EVP_PKEY* pkey) {
    return static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
}

// For the engine's keys the curve NID names the parameter set, which is what ParamsetNames
// compares against.
int curveOf(EVP_PKEY* pkey) {
    return EC_GROUP_get_curve_name(EC_KEY_get0_group(ecOf(pkey)));
}

// The steps are chained with `&&`, so the "paramset" string is only sent after keygen_init
// succeeds, and keygen only runs once a set is chosen. On any failure the expectation records the
// type and set, and a null pointer comes back, so callers ASSERT on the result.
openssl::EvpPkeyPtr generate(int type, const char* paramset) {
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    EVP_PKEY* key = nullptr;
    const bool ok = ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset) == 1 &&
                    EVP_PKEY_keygen(ctx.get(), &key) == 1;
    EXPECT_TRUE(ok) << type << " " << paramset;
    return openssl::EvpPkeyPtr(ok ? key : nullptr);
}

// Returns EVP_PKEY_verify's raw result: 1 for a valid signature, 0 or negative otherwise. That is
// why callers compare with 1 instead of testing for truth.
int verifyDigest(EVP_PKEY* key, const Bytes& digest, const Bytes& sig) {
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size());
}

// `room` is the output capacity given to EVP_PKEY_sign. The default of 128 fits the largest
// signature, two 64-byte parts for 512-bit keys. Any failure gives an empty vector, which callers
// test with `.empty()`.
Bytes signDigest(EVP_PKEY* key, const Bytes& digest, size_t room = 128) {
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    Bytes sig(room);
    size_t length = sig.size();
    // `length` goes in as the buffer's capacity and comes back as the signature's length, hence
    // the resize.
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &length, digest.data(), digest.size()) != 1) {
        return {};
    }
    sig.resize(length);
    return sig;
}

// Runs VKO agreement between the own private key and the peer's public key. The UKM is passed
// through the IV control, which reads 8 bytes, so `ukm` must hold at least 8. The two -1 arguments
// accept any key type and any operation.
Bytes derive(EVP_PKEY* own, EVP_PKEY* peer, const Bytes& ukm) {
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
    Bytes out(32);
    size_t length = out.size();
    const bool ok = EVP_PKEY_derive_init(ctx.get()) == 1 &&
                    EVP_PKEY_derive_set_peer(ctx.get(), peer) == 1 &&
                    EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8,
                                      const_cast<unsigned char*>(ukm.data())) == 1 &&
                    EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1;
    EXPECT_TRUE(ok);
    // A failed derive returns an empty vector, so a caller's size check of 32 catches it.
    out.resize(ok ? length : 0);
    return out;
}

// Uses the two-call pattern: a null output asks only for the length, then the real call fills a
// buffer of that size.
Bytes encryptKey(EVP_PKEY* recipient, const Bytes& cek) {
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(recipient, nullptr));
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, cek.data(), cek.size()), 1);
    const size_t predicted = length;
    Bytes out(length);
    // Returns empty on failure, so callers use `.empty()` to detect a refused encryption.
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, cek.data(), cek.size()) != 1) {
        return {};
    }
    EXPECT_EQ(length, predicted);  // the size query carries a key of the same size
    out.resize(length);
    return out;
}

// The suite loads the engine once and makes it the default for every method type. The plain EVP
// calls in each test therefore reach the engine without naming it.
class KeyOpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // ENGINE_by_id gives a structural reference and ENGINE_init adds a functional one.
        // ENGINE_free then drops only the structural reference; the functional one lasts until
        // TearDownTestSuite.
        ASSERT_EQ(ENGINE_load_tvgost(), 1);
        ENGINE* e = ENGINE_by_id("tvgost");
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(ENGINE_init(e), 1);
        ASSERT_EQ(ENGINE_set_default(e, ENGINE_METHOD_ALL), 1);
        ENGINE_free(e);
    }
    // Gives back the functional reference taken above, so a leak check sees the engine go.
    static void TearDownTestSuite() {
        // A fresh structural reference is needed to reach the engine for ENGINE_finish; it is
        // released again right after.
        ENGINE* e = ENGINE_by_id("tvgost");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ENGINE_finish(e), 1);
        ENGINE_free(e);
    }
    // Keeps errors left over from one test from satisfying a lastGostReason check in the next.
    void SetUp() override { ERR_clear_error(); }
};

}  // namespace

// GOST R 34.10-2001 example of RFC 5832 section 7 (also RFC 7091): key, digest and signature.
TEST_F(KeyOpsTest, PublishedSignatureExampleVerifies) {
    // `d` is the private key, (`x`, `y`) the public point expected from it, `e` the digest, and
    // `r`, `s` the two signature parts.
    const Bytes d = hex("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28");
    const Bytes x = hex("7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B");
    const Bytes y = hex("26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA");
    const Bytes e =
        reversed(hex("2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5"));
    const Bytes r = hex("41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493");
    const Bytes s = hex("01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40");
    // The engine takes a signature as s followed by r, 32 bytes each, so the 64-byte blob is built
    // in that order.
    Bytes sig = s;
    sig.insert(sig.end(), r.begin(), r.end());
    for (const int type : {NID_id_GostR3410_2001, NID_id_GostR3410_2012_256}) {
        // Per the ParamsetNames table, "0" selects NID_id_GostR3410_2001_TestParamSet. That is the
        // set the fixed key and signature above are checked on, for both key types.
        openssl::EvpPkeyPtr key = generate(type, "0");
        ASSERT_TRUE(key);
        // Overwrites the randomly generated private key with `d`. BN_bin2bn reads the bytes
        // big-endian.
        BIGNUM* priv = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
        ASSERT_EQ(EC_KEY_set_private_key(ecOf(key.get()), priv), 1);
        BN_free(priv);
        // Setting the private key leaves the old generated public point in place. Without
        // recomputing it here, the coordinate comparison and every verify would use the wrong key.
        ASSERT_EQ(gost_ec_compute_public(ecOf(key.get())), 1);
        BIGNUM* px = BN_new();
        BIGNUM* py = BN_new();
        ASSERT_EQ(EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ecOf(key.get())),
                                                  EC_KEY_get0_public_key(ecOf(key.get())), px, py,
                                                  nullptr),
                  1);
        // Each coordinate is padded to 32 big-endian bytes, so a value with a leading zero byte
        // still compares equal to the 32-byte vectors.
        Bytes gx(32), gy(32);
        BN_bn2binpad(px, gx.data(), 32);
        BN_bn2binpad(py, gy.data(), 32);
        BN_free(px);
        BN_free(py);
        EXPECT_EQ(gx, x);
        EXPECT_EQ(gy, y);

        EXPECT_EQ(verifyDigest(key.get(), e, sig), 1) << type;
        Bytes bad = sig;
        // Byte 10 lies in the first 32 bytes, which is the s part.
        bad[10] ^= 1;
        EXPECT_NE(verifyDigest(key.get(), e, bad), 1);
        // lastGostReason empties the queue, so the next refusal is judged only by its own errors.
        EXPECT_TRUE(lastGostReason(GOST_R_SIGNATURE_MISMATCH));
        // r = q is outside the range of a signature part.
        Bytes rq = s;
        // The s part stays valid; `q` is appended as the r part.
        const Bytes q = hex("8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3");
        rq.insert(rq.end(), q.begin(), q.end());
        EXPECT_NE(verifyDigest(key.get(), e, rq), 1);
        EXPECT_TRUE(lastGostReason(GOST_R_SIGNATURE_PARTS_GREATER_THAN_Q));
        // Our own signature of the example digest verifies, also in the RFC key.
        EXPECT_EQ(verifyDigest(key.get(), e, signDigest(key.get(), e)), 1);
    }
}

// Each case gives the expected signature size: 64 bytes for 256-bit sets, 128 for 512-bit sets.
// The digest is half of that, for example 32 bytes for "TC26-A" and 64 for the 512-bit "A".
TEST_F(KeyOpsTest, SigningRefusesOddDigestsAndShortBuffersOnEverySet) {
    struct Case {
        int type;
        const char* paramset;
        size_t size;
    };
    const Case cases[] = {
        {NID_id_GostR3410_2001, "A", 64},          {NID_id_GostR3410_2001, "XB", 64},
        {NID_id_GostR3410_2012_256, "TC26-A", 64}, {NID_id_GostR3410_2012_256, "C", 64},
        {NID_id_GostR3410_2012_512, "A", 128},     {NID_id_GostR3410_2012_512, "TC26-C", 128}};
    for (const Case& c : cases) {
        openssl::EvpPkeyPtr key = generate(c.type, c.paramset);
        ASSERT_TRUE(key);
        Bytes digest(c.size / 2);
        // A random digest for each set shows that signing is not tied to the fixed example.
        RAND_bytes(digest.data(), static_cast<int>(digest.size()));
        const Bytes sig = signDigest(key.get(), digest);
        ASSERT_EQ(sig.size(), c.size) << c.paramset;
        EXPECT_EQ(verifyDigest(key.get(), digest, sig), 1) << c.paramset;
        // A digest of another size is neither signed nor verified.
        const Bytes odd(20, 0x5A);
        // Twenty bytes matches neither the 32-byte nor the 64-byte digest size, so it is refused
        // for every set.
        EXPECT_TRUE(signDigest(key.get(), odd).empty());
        EXPECT_TRUE(lastGostReason(GOST_R_INVALID_DIGEST_TYPE));
        EXPECT_NE(verifyDigest(key.get(), odd, sig), 1);
        // The whole signature must fit the caller's buffer.
        EXPECT_TRUE(signDigest(key.get(), digest, c.size - 1).empty());
        // Errors from the failed verify above may still be queued here; that is harmless, since
        // any matching entry counts.
        EXPECT_TRUE(lastGostReason(GOST_R_INVALID_BUFFER_SIZE));
    }
}

// As the table shows, names are matched without regard to case ("a", "xb", "tc26-c"), and a dotted
// OID is taken only when it names a set allowed for that key type.
TEST_F(KeyOpsTest, ParamsetNames) {
    struct Case {
        int type;
        const char* value;
        int nid;  // NID_undef: refused with "invalid paramset"
    };
    const Case cases[] = {
        {NID_id_GostR3410_2001, "0", NID_id_GostR3410_2001_TestParamSet},
        {NID_id_GostR3410_2001, "a", NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
        {NID_id_GostR3410_2001, "xb", NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet},
        {NID_id_GostR3410_2001, "D", NID_undef},
        {NID_id_GostR3410_2001, "XC", NID_undef},
        {NID_id_GostR3410_2012_256, "tc26-c", NID_id_tc26_gost_3410_2012_256_paramSetC},
        {NID_id_GostR3410_2012_256, "TC26-D", NID_id_tc26_gost_3410_2012_256_paramSetD},
        {NID_id_GostR3410_2012_256, "TC26-E", NID_undef},
        {NID_id_GostR3410_2012_256, "1.2.643.2.2.35.1", NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
        {NID_id_GostR3410_2012_256, "1.2.643.7.1.2.1.1.1", NID_undef},
        {NID_id_GostR3410_2012_256, "no such set", NID_undef},
        {NID_id_GostR3410_2012_512, "tc26-c", NID_id_tc26_gost_3410_2012_512_paramSetC},
        {NID_id_GostR3410_2012_512, "B", NID_id_tc26_gost_3410_2012_512_paramSetB},
        {NID_id_GostR3410_2012_512, "D", NID_undef},
        {NID_id_GostR3410_2012_512, "XA", NID_undef},
        {NID_id_GostR3410_2012_512, "1.2.643.7.1.2.1.2.1",
         NID_id_tc26_gost_3410_2012_512_paramSetA},
        {NID_id_GostR3410_2012_512, "1.2.643.2.2.35.1", NID_undef},
    };
    for (const Case& c : cases) {
        // Each case starts with an empty queue, so a refusal is judged only by its own errors.
        ERR_clear_error();
        openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(c.type, nullptr));
        // Uses paramgen rather than keygen: only the parameters are made, and curveOf reads the
        // group from that parameter key.
        ASSERT_EQ(EVP_PKEY_paramgen_init(ctx.get()), 1);
        const int rc = EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", c.value);
        if (c.nid == NID_undef) {
            EXPECT_NE(rc, 1) << c.value;
            EXPECT_TRUE(lastGostReason(GOST_R_INVALID_PARAMSET)) << c.value;
            continue;
        }
        ASSERT_EQ(rc, 1) << c.value;
        EVP_PKEY* params = nullptr;
        ASSERT_EQ(EVP_PKEY_paramgen(ctx.get(), &params), 1);
        EXPECT_EQ(curveOf(params), c.nid) << c.value;
        EVP_PKEY_free(params);
    }
    // A 2012 context given a 512-bit set by number makes a 512-bit key; without a set nothing.
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr));
    ASSERT_EQ(EVP_PKEY_paramgen_init(ctx.get()), 1);
    EVP_PKEY* params = nullptr;
    // No set has been chosen on this context yet, so paramgen is refused.
    EXPECT_NE(EVP_PKEY_paramgen(ctx.get(), &params), 1);
    EXPECT_TRUE(lastGostReason(GOST_R_NO_PARAMETERS_SET));
    // The numeric control takes the set's NID as its integer argument and no pointer, unlike the
    // "paramset" string form.
    ASSERT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_GOST_PARAMSET,
                                NID_id_tc26_gost_3410_2012_512_paramSetA, nullptr),
              1);
    ASSERT_EQ(EVP_PKEY_paramgen(ctx.get(), &params), 1);
    // The base id follows the size of the set that was chosen, not the 256-bit type the context
    // was created with.
    EXPECT_EQ(EVP_PKEY_get_base_id(params), NID_id_GostR3410_2012_512);
    EVP_PKEY_free(params);
}

// Key bits that are no DER OCTET STRING are a decoding error, not an allocation failure. (OpenSSL
// drops the method's errors when it decodes a SubjectPublicKeyInfo, so the method is asked.)
TEST_F(KeyOpsTest, MalformedPublicKeyBitsAreADecodingError) {
    // A valid SubjectPublicKeyInfo is built first only to borrow its algorithm parameters; only
    // the key bits are replaced below.
    const openssl::EvpPkeyPtr key = generate(NID_id_GostR3410_2012_256, "A");
    ASSERT_TRUE(key);
    unsigned char* spki = nullptr;
    const int spkiLength = i2d_PUBKEY(key.get(), &spki);
    // `cursor` is separate because d2i advances it, while `spki` must still point at the start for
    // OPENSSL_free.
    const unsigned char* cursor = spki;
    const openssl::X509PubkeyPtr good(d2i_X509_PUBKEY(nullptr, &cursor, spkiLength));
    OPENSSL_free(spki);
    X509_ALGOR* algorithm = nullptr;
    // `algorithm` points into `good`, so `good` must outlive the loop that duplicates its
    // parameter.
    ASSERT_TRUE(good && X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, good.get()));
    // Each entry becomes the raw contents of the key's BIT STRING. In the third, the length byte
    // claims 64 bytes, but only one follows.
    const Bytes malformed[] = {
        {},                                     // nothing
        {V_ASN1_BIT_STRING, 0x02, 0x00, 0x11},  // another type
        {V_ASN1_OCTET_STRING, 0x40, 0x11},      // cut short
    };
    for (const Bytes& bits : malformed) {
        SCOPED_TRACE(bits.size());
        const openssl::X509PubkeyPtr pub(X509_PUBKEY_new());
        // One extra zeroed byte keeps the empty entry's buffer non-null. Under the set0
        // convention, `pub` takes ownership of `data` and of the duplicated parameter string, so
        // neither is freed here.
        auto* data = static_cast<unsigned char*>(OPENSSL_zalloc(bits.size() + 1));
        std::copy(bits.begin(), bits.end(), data);
        ASSERT_EQ(X509_PUBKEY_set0_param(pub.get(), OBJ_nid2obj(NID_id_GostR3410_2012_256),
                                         V_ASN1_SEQUENCE,
                                         ASN1_STRING_dup(algorithm->parameter->value.sequence),
                                         data, static_cast<int>(bits.size())),
                  1);
        const openssl::EvpPkeyPtr decoded(EVP_PKEY_new());
        // Setting the type binds the engine's method to `decoded`, so gost_pub_decode has a key of
        // the right kind to fill.
        ASSERT_EQ(EVP_PKEY_set_type(decoded.get(), NID_id_GostR3410_2012_256), 1);
        ERR_clear_error();
        EXPECT_EQ(gost_pub_decode(decoded.get(), pub.get()), 0);
        std::vector<int> engineReasons;
        for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
            if (ERR_GET_LIB(e) == ERR_GOST_lib()) {
                engineReasons.push_back(ERR_GET_REASON(e));
            }
        }
        // Exactly one engine error with the nested-ASN.1 reason is allowed. A malloc-failure
        // reason, or a second engine entry, fails the test.
        EXPECT_EQ(engineReasons, std::vector<int>{ERR_R_NESTED_ASN1_ERROR});
    }
}

TEST_F(KeyOpsTest, CertificatesBothWaysWithCerttool) {
    const std::string dir = gosttest::makeTestFolder("tvgost-keys");
    // The template makes a two-day CA certificate able to sign certificates, so each self-signed
    // certificate can act as its own trust anchor.
    run("printf 'cn=x\\nca\\ncert_signing_key\\nexpiration_days=2\\n' > " + dir + "/t.tmpl");
    struct Case {
        const char* opensslType;
        const char* certtoolType;
        const char* certtoolCurve;
    };
    const Case cases[] = {{"gost2012_256", "gost12-256", "CryptoPro-A"},
                          {"gost2012_512", "gost12-512", "TC26-512-A"},
                          {"gost2001", "gost01", "CryptoPro-A"}};
    for (const Case& c : cases) {
        const std::string base = dir + "/" + c.opensslType;
        // Our certificate, checked by GnuTLS (which counts GOST R 34.11-94 as broken, hence the
        // switch).
        run(std::string("openssl req -x509 -engine " TVGOST_MODULE " -newkey ") + c.opensslType +
            " -pkeyopt paramset:A -nodes -keyout " + base + ".key -out " + base +
            ".crt -subj /CN=t -days 2");
        const std::string theirs =
            run("certtool --verify --verify-allow-broken --load-ca-certificate " + base +
                ".crt --infile " + base + ".crt");
        // Success is judged by finding certtool's verification line in its output.
        EXPECT_NE(theirs.find("Chain verification output: Verified."), std::string::npos) << theirs;
        // GnuTLS's certificate, checked by us; a changed signature is refused.
        run(std::string("certtool --generate-privkey --key-type ") + c.certtoolType + " --curve " +
            c.certtoolCurve + " --outfile " + base + ".g.key");
        run("certtool --generate-self-signed --load-privkey " + base + ".g.key --template " + dir +
            "/t.tmpl --outfile " + base + ".g.crt");
        const std::string ours = run("openssl verify -engine " TVGOST_MODULE " -CAfile " + base +
                                     ".g.crt " + base + ".g.crt");
        EXPECT_NE(ours.find(".g.crt: OK"), std::string::npos) << ours;
        run("openssl x509 -in " + base + ".g.crt -outform DER -out " + base + ".der");
        // Writes byte 0x01 five bytes before the end of the DER file; conv=notrunc leaves every
        // other byte untouched. For example, a 500-byte file has offset 495 overwritten, inside
        // the trailing signature bits.
        run("printf '\\x01' | dd of=" + base + ".der bs=1 seek=$(($(stat -c %s " + base +
            ".der) - 5)) conv=notrunc status=none");
        const std::string tampered = run("openssl verify -engine " TVGOST_MODULE " -CAfile " +
                                         base + ".g.crt " + base + ".der");
        // The tampered DER is checked against the untouched certificate as CA, and no ": OK" may
        // appear.
        EXPECT_EQ(tampered.find(": OK"), std::string::npos) << tampered;
    }
    run("rm -rf " + dir);
}

namespace {

// nettle's VKO: the agreed point x||y little-endian; its hash is the KEK.
Bytes nettleKek(EVP_PKEY* own, EVP_PKEY* peer, const Bytes& ukm, int hash) {
    // The comparison only holds if the keys' curves are these two nettle curves. VkoEqualsNettle
    // therefore generates all its keys with set "A".
    const bool is512 = EVP_PKEY_get_base_id(own) == NID_id_GostR3410_2012_512;
    const ecc_curve* curve = is512 ? nettle_get_gost_gc512a() : nettle_get_gost_gc256b();
    mpz_t d, x, y;
    mpz_inits(d, x, y, nullptr);
    // Numbers move from OpenSSL to GMP as hex text. BN_bn2hex allocates each string, so each is
    // freed as soon as mpz_set_str has parsed it in base 16.
    char* text = BN_bn2hex(EC_KEY_get0_private_key(ecOf(own)));
    mpz_set_str(d, text, 16);
    OPENSSL_free(text);
    BIGNUM* bx = BN_new();
    BIGNUM* by = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ecOf(peer)),
                                    EC_KEY_get0_public_key(ecOf(peer)), bx, by, nullptr);
    text = BN_bn2hex(bx);
    mpz_set_str(x, text, 16);
    OPENSSL_free(text);
    text = BN_bn2hex(by);
    mpz_set_str(y, text, 16);
    OPENSSL_free(text);
    BN_free(bx);
    BN_free(by);
    ecc_scalar scalar;
    ecc_point point;
    ecc_scalar_init(&scalar, curve);
    ecc_point_init(&point, curve);
    // These return 1 only when the scalar is in range and the point lies on the curve. A mismatch
    // of curve and key shows up here.
    EXPECT_EQ(ecc_scalar_set(&scalar, d), 1);
    EXPECT_EQ(ecc_point_set(&point, x, y), 1);
    // The agreed value is x||y: 32 + 32 = 64 bytes on 256-bit curves and 64 + 64 = 128 on the
    // 512-bit curve.
    Bytes agreed(is512 ? 128 : 64);
    gostdsa_vko(&scalar, &point, ukm.size(), ukm.data(), agreed.data());
    ecc_scalar_clear(&scalar);
    ecc_point_clear(&point);
    mpz_clears(d, x, y, nullptr);
    Bytes kek(32);
    // The 2001 case hashes with GOST R 34.11-94 under its CryptoPro parameters. The 2012 cases,
    // including 512-bit keys, use Streebog-256, so the KEK is always 32 bytes.
    if (hash == NID_id_GostR3411_94) {
        gosthash94cp_ctx ctx;
        gosthash94cp_init(&ctx);
        gosthash94cp_update(&ctx, agreed.size(), agreed.data());
        gosthash94cp_digest(&ctx, kek.size(), kek.data());
    } else {
        streebog256_ctx ctx;
        streebog256_init(&ctx);
        streebog256_update(&ctx, agreed.size(), agreed.data());
        streebog256_digest(&ctx, kek.size(), kek.data());
    }
    return kek;
}

}  // namespace

// Each case checks that both roles agree on the KEK and that it equals nettle's result for the
// same key pair and UKM.
TEST_F(KeyOpsTest, VkoEqualsNettle) {
    struct Case {
        int type;
        int hash;
    };
    const Case cases[] = {{NID_id_GostR3410_2001, NID_id_GostR3411_94},
                          {NID_id_GostR3410_2012_256, NID_id_GostR3411_2012_256},
                          {NID_id_GostR3410_2012_512, NID_id_GostR3411_2012_256}};
    for (const Case& c : cases) {
        openssl::EvpPkeyPtr a = generate(c.type, "A");
        openssl::EvpPkeyPtr b = generate(c.type, "A");
        ASSERT_TRUE(a && b);
        Bytes ukm(8);
        // A fresh random UKM each round keeps the comparison from depending on one fixed value.
        RAND_bytes(ukm.data(), 8);
        const Bytes ours = derive(a.get(), b.get(), ukm);
        ASSERT_EQ(ours.size(), 32u);
        // With the roles swapped, the same UKM must give the same KEK.
        EXPECT_EQ(ours, derive(b.get(), a.get(), ukm));
        EXPECT_EQ(ours, nettleKek(a.get(), b.get(), ukm, c.hash)) << c.type;
    }
    // Without a UKM the derive fails; a size query answers 32.
    openssl::EvpPkeyPtr a = generate(NID_id_GostR3410_2012_256, "A");
    openssl::EvpPkeyPtr b = generate(NID_id_GostR3410_2012_256, "A");
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(a.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), b.get()), 1);
    Bytes out(32);
    size_t length = out.size();
    // This context was given no UKM, so the derive is refused.
    EXPECT_NE(EVP_PKEY_derive(ctx.get(), out.data(), &length), 1);
    EXPECT_TRUE(lastGostReason(GOST_R_UKM_NOT_SET));
    // A UKM shorter than 8 bytes, or none at all, is refused.
    unsigned char shortUkm[4] = {1, 2, 3, 4};
    // A 4-byte UKM and a null pointer with length 8 are both refused.
    EXPECT_NE(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 4, shortUkm), 1);
    EXPECT_NE(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8, nullptr), 1);
    unsigned char ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, 8, ukm), 1);
    // With a null output the call only writes the needed length, 32.
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), nullptr, &length), 32);
    EXPECT_EQ(length, 32u);
    // Room for 31 bytes is one short of the 32-byte KEK, so the derive is refused.
    length = 31;
    EXPECT_NE(EVP_PKEY_derive(ctx.get(), out.data(), &length), 1);
}

// For each key type, a random 32-byte content key goes through encryption and back. The test then
// checks a short output buffer and a wrong recipient.
TEST_F(KeyOpsTest, KeyTransportRoundTripAndRefusals) {
    for (const int type :
         {NID_id_GostR3410_2001, NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512}) {
        openssl::EvpPkeyPtr recipient = generate(type, "A");
        ASSERT_TRUE(recipient);
        Bytes cek(32);
        RAND_bytes(cek.data(), 32);
        // The result is a DER key-transport structure; the mutation loop below parses the same
        // bytes with d2i_GOST_KEY_TRANSPORT.
        const Bytes transport = encryptKey(recipient.get(), cek);
        ASSERT_FALSE(transport.empty());
        Bytes out;
        ASSERT_EQ(decryptKey(recipient.get(), transport, out), 1);
        EXPECT_EQ(out, cek) << type;
        // With 31 as the extra argument, the engine reports an invalid buffer size rather than
        // writing the 32-byte key.
        EXPECT_NE(decryptKey(recipient.get(), transport, out, 31), 1);
        EXPECT_TRUE(lastGostReason(GOST_R_INVALID_BUFFER_SIZE));
        // Another recipient cannot open it.
        openssl::EvpPkeyPtr other = generate(type, "A");
        // A different private key yields a different shared key, so unwrapping fails while
        // computing it.
        EXPECT_NE(decryptKey(other.get(), transport, out), 1);
        EXPECT_TRUE(lastGostReason(GOST_R_ERROR_COMPUTING_SHARED_KEY));
    }
    {
        // A static sender key (the context's peer key) leaves the ephemeral key out; the
        // recipient names the sender's public key as its peer.
        openssl::EvpPkeyPtr recipient = generate(NID_id_GostR3410_2012_256, "A");
        openssl::EvpPkeyPtr sender = generate(NID_id_GostR3410_2012_256, "A");
        openssl::EvpPkeyPtr publicOnly = generate(NID_id_GostR3410_2012_256, "A");
        // Removing the private scalar leaves a key with only its public point.
        EC_KEY_set_private_key(ecOf(publicOnly.get()), nullptr);
        const Bytes cek(32, 0x42);
        openssl::EvpPkeyCtxPtr enc(EVP_PKEY_CTX_new(recipient.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
        // On an encrypt context, the peer key becomes the sender's static key. A key without a
        // private part is refused at encrypt time, not here.
        ASSERT_EQ(EVP_PKEY_derive_set_peer(enc.get(), publicOnly.get()), 1);
        Bytes transport(512);
        size_t length = transport.size();
        EXPECT_NE(EVP_PKEY_encrypt(enc.get(), transport.data(), &length, cek.data(), cek.size()),
                  1);
        EXPECT_TRUE(lastGostReason(GOST_R_NO_PRIVATE_PART_OF_NON_EPHEMERAL_KEYPAIR));
        // The full key pair replaces the public-only one on the same context.
        ASSERT_EQ(EVP_PKEY_derive_set_peer(enc.get(), sender.get()), 1);
        length = transport.size();
        ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), transport.data(), &length, cek.data(), cek.size()),
                  1);
        transport.resize(length);
        EXPECT_EQ(EVP_PKEY_CTX_ctrl(enc.get(), -1, -1, EVP_PKEY_CTRL_PEER_KEY, 2, nullptr),
                  1);  // marked used
        Bytes out;
        // The transport carries no ephemeral key, and the helper names no peer, so decryption
        // finds no key to agree with.
        EXPECT_NE(decryptKey(recipient.get(), transport, out), 1);
        EXPECT_TRUE(lastGostReason(GOST_R_NO_PEER_KEY));
        openssl::EvpPkeyCtxPtr dec(EVP_PKEY_CTX_new(recipient.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_decrypt_init(dec.get()), 1);
        // The recipient's context names the sender's key as its peer; only its public part is
        // needed for this.
        ASSERT_EQ(EVP_PKEY_derive_set_peer(dec.get(), sender.get()), 1);
        out.assign(32, 0);
        length = out.size();
        EXPECT_EQ(
            EVP_PKEY_decrypt(dec.get(), out.data(), &length, transport.data(), transport.size()),
            1);
        EXPECT_EQ(out, cek);
    }
    openssl::EvpPkeyPtr recipient = generate(NID_id_GostR3410_2012_256, "A");
    // A content key shorter than 32 bytes is not read past its end.
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(recipient.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    Bytes out(512);
    size_t length = out.size();
    // The engine wraps a 32-byte content key, so a 16-byte input is refused.
    const Bytes shortKey(16, 7);
    EXPECT_NE(EVP_PKEY_encrypt(ctx.get(), out.data(), &length, shortKey.data(), shortKey.size()),
              1);
    // Fields of the wrong length in an outside structure are refused before they are copied.
    const Bytes cek(32, 9);
    const Bytes transport = encryptKey(recipient.get(), cek);
    struct Mutation {
        const char* what;
        int field;
        int length;
    };
    // The UKM lengths 7 and 9 sit on either side of 8, and the key lengths 31 and 40 on either
    // side of 32.
    const Mutation mutations[] = {{"ukm", 0, 7},  {"ukm", 0, 9}, {"key", 1, 31},
                                  {"key", 1, 40}, {"mac", 2, 3}, {"mac", 2, 8}};
    for (const Mutation& m : mutations) {
        const unsigned char* cursor = transport.data();
        // Each mutation parses the original bytes again, so only one field differs at a time.
        GOST_KEY_TRANSPORT* gkt =
            d2i_GOST_KEY_TRANSPORT(nullptr, &cursor, static_cast<long>(transport.size()));
        ASSERT_NE(gkt, nullptr);
        // 0 picks the UKM (eph_iv), 1 the encrypted key, and 2 the MAC (imit).
        ASN1_OCTET_STRING* field = m.field == 0   ? gkt->key_agreement_info->eph_iv
                                   : m.field == 1 ? gkt->key_info->encrypted_key
                                                  : gkt->key_info->imit;
        const Bytes filler(static_cast<size_t>(m.length), 0x33);
        // The field is overwritten with `length` bytes of filler, then the structure is encoded
        // again.
        ASN1_OCTET_STRING_set(field, filler.data(), m.length);
        unsigned char* der = nullptr;
        const int derLen = i2d_GOST_KEY_TRANSPORT(gkt, &der);
        GOST_KEY_TRANSPORT_free(gkt);
        // The DER is copied into `changed` before OPENSSL_free releases it.
        const Bytes changed(der, der + derLen);
        OPENSSL_free(der);
        Bytes cekOut;
        ERR_clear_error();
        EXPECT_NE(decryptKey(recipient.get(), changed, cekOut), 1) << m.what << m.length;
        EXPECT_TRUE(lastGostReason(GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO)) << m.what << m.length;
    }
}

// For each key type, a certificate is made and 3000 random bytes are enveloped to it with the
// -gost89 content cipher. The result is opened with the matching key and must equal the input.
TEST_F(KeyOpsTest, CmsEnvelopeFromTheCommandLineOpens) {
    const std::string dir = gosttest::makeTestFolder("tvgost-keys");
    run("head -c 3000 /dev/urandom > " + dir + "/plain.bin");
    for (const char* type : {"gost2001", "gost2012_256", "gost2012_512"}) {
        const std::string base = dir + "/" + type;
        run(std::string("openssl req -x509 -engine " TVGOST_MODULE " -newkey ") + type +
            " -pkeyopt paramset:A -nodes -keyout " + base + ".key -out " + base +
            ".crt -subj /CN=r -days 2");
        run("openssl cms -encrypt -engine " TVGOST_MODULE " -binary -gost89 -in " + dir +
            "/plain.bin -outform DER -out " + base + ".cms " + base + ".crt");
        run("openssl cms -decrypt -engine " TVGOST_MODULE " -binary -inform DER -in " + base +
            ".cms -recip " + base + ".crt -inkey " + base + ".key -out " + base + ".out");
        // `&&` runs echo only when cmp finds the files equal, so the expected output is the single
        // line "same".
        EXPECT_EQ(run("cmp " + dir + "/plain.bin " + base + ".out && echo same"), "same\n") << type;
    }
    // The folder is shared by all three types and is removed once the loop finishes.
    run("rm -rf " + dir);
}
