// GOST work done by the token (libgcrypt inside) checked against nettle: digests, signatures and
// VKO key agreement, for GOST R 34.10-2001, 2012-256 and 2012-512 keys.
#include <cstring>

#include "support/nettle_oracle.h"
#include "p11_client.h"

namespace softtoken_test {
namespace {

// One key kind: its key-generation mechanism, DER OIDs for the curve and hash parameters, the
// digest and signing mechanisms, and size, the byte length of a digest and of each signature half.
struct GostCase {
    const char* name;
    CK_MECHANISM_TYPE keyGen;
    const char* paramSet;
    const char* hashParams;
    CK_MECHANISM_TYPE digest;
    CK_MECHANISM_TYPE sign;
    size_t size;
};

// 2001 and 2012_256 share the key-generation and signing mechanisms and differ in parameter sets
// and digest, which is how the tests below tell them apart.
const GostCase kCases[] = {
    {"2001", CKM_GOSTR3410_KEY_PAIR_GEN, "1.2.643.2.2.35.1", "1.2.643.2.2.30.1", CKM_GOSTR3411,
     CKM_GOSTR3410, 32},
    {"2012_256", CKM_GOSTR3410_KEY_PAIR_GEN, "1.2.643.7.1.2.1.1.2", "1.2.643.7.1.1.2.2",
     CKM_TV_GOSTR3411_12_256, CKM_GOSTR3410, 32},
    {"2012_512", CKM_TV_GOSTR3410_512_KEY_PAIR_GEN, "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.1.2.3",
     CKM_TV_GOSTR3411_12_512, CKM_TV_GOSTR3410_512, 64},
};

// Each test gets token 0 initialised and a session from openSession(0, true) in m_s; m_pub and
// m_priv are set only by generate.
class GostOracleTest : public ModuleTest, public ::testing::WithParamInterface<GostCase> {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        makeToken(0, "gost");
        ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
        m_s = openSession(0, true);
    }

    // Makes a token key pair with the case's parameters; derive sets CKA_DERIVE on the private
    // key, which the VKO and KEG tests need and KeysWithoutDeriveRefuseVko relies on being absent.
    void generate(bool derive) {
        const GostCase& c = GetParam();
        const Bytes params = oidDer(c.paramSet);
        const Bytes hash = oidDer(c.hashParams);
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL canDerive = derive ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE pub[] = {
            {CKA_TOKEN, &yes, 1},
            {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(params.data()), params.size()},
            {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(hash.data()), hash.size()}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_DERIVE, &canDerive, 1}};
        CK_MECHANISM mech{c.keyGen, nullptr, 0};
        ASSERT_EQ(m_f->C_GenerateKeyPair(m_s, &mech, pub, 3, priv, 2, &m_pub, &m_priv), CKR_OK);
    }

    // Digests into a 64-byte buffer, the largest digest here, trimmed to the returned length: 32
    // bytes for 2001 and 2012_256, 64 for 2012_512.
    Bytes digest(const Bytes& data) {
        CK_MECHANISM mech{GetParam().digest, nullptr, 0};
        EXPECT_EQ(m_f->C_DigestInit(m_s, &mech), CKR_OK);
        Bytes out(64);
        CK_ULONG len = out.size();
        EXPECT_EQ(m_f->C_Digest(m_s, const_cast<unsigned char*>(data.data()), data.size(),
                                out.data(), &len),
                  CKR_OK);
        out.resize(len);
        return out;
    }

    CK_SESSION_HANDLE m_s = 0;
    CK_OBJECT_HANDLE m_pub = 0;
    CK_OBJECT_HANDLE m_priv = 0;
};

TEST_P(GostOracleTest, DigestMatchesNettle) {
    const GostCase& c = GetParam();
    const Bytes data = {'m', 'e', 's', 's', 'a', 'g', 'e', ' ', 't', 'o', ' ', 'h', 'a', 's', 'h'};
    // The reference is picked by digest first, then by size: nettle's GOST R 34.11-94 with
    // CryptoPro parameters for 2001, Streebog-256 or Streebog-512 for the 2012 cases.
    const Bytes expected = c.digest == CKM_GOSTR3411 ? nettleGost94cp(data)
                           : c.size == 32            ? nettleStreebog256(data)
                                                     : nettleStreebog512(data);
    EXPECT_EQ(digest(data), expected);
}

TEST_P(GostOracleTest, SignatureVerifiesWithNettle) {
    const GostCase& c = GetParam();
    generate(false);
    // The input is the token's own digest of 100 bytes of 0x5a, since the sign mechanism takes a
    // hash.
    const Bytes hash = digest(Bytes(100, 0x5a));
    CK_MECHANISM mech{c.sign, nullptr, 0};
    ASSERT_EQ(m_f->C_SignInit(m_s, &mech, m_priv), CKR_OK);
    CK_ULONG len = 0;
    // A size query first: the signature is two size-byte halves, 64 bytes for the 256-bit cases
    // and 128 for 2012_512.
    ASSERT_EQ(m_f->C_Sign(m_s, const_cast<unsigned char*>(hash.data()), hash.size(), nullptr, &len),
              CKR_OK);
    ASSERT_EQ(len, 2 * c.size);
    Bytes sig(len);
    ASSERT_EQ(
        m_f->C_Sign(m_s, const_cast<unsigned char*>(hash.data()), hash.size(), sig.data(), &len),
        CKR_OK);
    const Bytes pub = attribute(m_s, m_pub, CKA_VALUE);
    // Nettle checks against the public key as the token stores it in CKA_VALUE, and must refuse
    // the same signature over a hash with one bit flipped.
    EXPECT_TRUE(nettleVerify(c.size, pub, hash, sig));
    Bytes otherHash = hash;
    otherHash[0] ^= 1;
    EXPECT_FALSE(nettleVerify(c.size, pub, otherHash, sig));
    // The token verifies its own signature and refuses a changed one.
    ASSERT_EQ(m_f->C_VerifyInit(m_s, &mech, m_pub), CKR_OK);
    EXPECT_EQ(m_f->C_Verify(m_s, const_cast<unsigned char*>(hash.data()), hash.size(), sig.data(),
                            sig.size()),
              CKR_OK);
    // Flips one bit of byte 5 so the token must now answer CKR_SIGNATURE_INVALID.
    sig[5] ^= 0x40;
    // Set up again because a finished C_Verify call ends the verification operation.
    ASSERT_EQ(m_f->C_VerifyInit(m_s, &mech, m_pub), CKR_OK);
    EXPECT_EQ(m_f->C_Verify(m_s, const_cast<unsigned char*>(hash.data()), hash.size(), sig.data(),
                            sig.size()),
              CKR_SIGNATURE_INVALID);
}

TEST_P(GostOracleTest, VkoEqualsNettleWithKekHash) {
    const GostCase& c = GetParam();
    generate(true);
    // A fresh nettle key pair plays the peer; its publicLe bytes are what the token receives.
    const NettleKey peer = nettleGenerate(c.size);
    const Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes param;
    CK_GOSTR3410_DERIVE_PARAMS record{};
    CK_MECHANISM mech{};
    // 2001 keys take the CK_GOSTR3410_DERIVE_PARAMS record; both 2012 cases take the byte layout
    // built by tv_gost12_derive_param_build, sized by TV_GOST12_DERIVE_PARAM_LEN for the peer key
    // and the 8-byte UKM.
    if (c.keyGen == CKM_GOSTR3410_KEY_PAIR_GEN && c.digest == CKM_GOSTR3411) {
        record = {CKD_TV_VKO, const_cast<unsigned char*>(peer.publicLe.data()),
                  peer.publicLe.size(), const_cast<unsigned char*>(ukm.data()), ukm.size()};
        mech = {CKM_GOSTR3410_DERIVE, &record, sizeof record};
    } else {
        param.resize(TV_GOST12_DERIVE_PARAM_LEN(peer.publicLe.size(), ukm.size()));
        tv_gost12_derive_param_build(param.data(), CKD_TV_VKO, peer.publicLe.data(),
                                     peer.publicLe.size(), ukm.data(), ukm.size());
        mech = {CKM_TV_GOSTR3410_12_DERIVE, param.data(), param.size()};
    }
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GOST28147;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_TOKEN, &no, 1}};
    CK_OBJECT_HANDLE kek = 0;
    // The derived key is a session GOST 28147 key whose value is read back and compared below.
    ASSERT_EQ(m_f->C_DeriveKey(m_s, &mech, m_priv, templ, 3, &kek), CKR_OK);
    const Bytes tokenKek = attribute(m_s, kek, CKA_VALUE);
    // Nettle recomputes the shared point from the peer's private key and the token's public key
    // with the same UKM; hashing it gives the KEK, with GOST 94 for 2001 and Streebog-256 for both
    // 2012 sizes, even 512.
    const Bytes point = nettleVko(c.size, peer.privateLe, attribute(m_s, m_pub, CKA_VALUE), ukm);
    const Bytes expected =
        c.digest == CKM_GOSTR3411 ? nettleGost94cp(point) : nettleStreebog256(point);
    EXPECT_EQ(tokenKek, expected);
}

// KEG of GOST TLS 1.2, composed here from nettle's VKO, Streebog and HMAC-Streebog (KDF_TREE).
TEST_P(GostOracleTest, KegEqualsNettleComposition) {
    const GostCase& c = GetParam();
    generate(true);
    const NettleKey peer = nettleGenerate(c.size);
    // UKM bytes are 0xA0 + i: A0, A1, ..., BF.
    Bytes ukm(32);
    for (size_t i = 0; i < ukm.size(); ++i) {
        ukm[i] = static_cast<unsigned char>(0xA0 + i);
    }
    // The record carries the 32-byte UKM as shared data and the peer's public key, with CKD_NULL
    // as its KDF.
    CK_ECDH1_DERIVE_PARAMS p{CKD_NULL, ukm.size(), ukm.data(), peer.publicLe.size(),
                             const_cast<unsigned char*>(peer.publicLe.data())};
    CK_MECHANISM mech{CKM_TV_KEG, &p, sizeof p};
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_TV_KEG_SECRET;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_TOKEN, &no, 1}};
    CK_OBJECT_HANDLE key = 0;
    // 2001 keys must be refused with CKR_KEY_TYPE_INCONSISTENT, and the rest of the test does not
    // apply to them.
    if (c.digest == CKM_GOSTR3411) {
        EXPECT_EQ(m_f->C_DeriveKey(m_s, &mech, m_priv, templ, 3, &key), CKR_KEY_TYPE_INCONSISTENT);
        return;
    }
    ASSERT_EQ(m_f->C_DeriveKey(m_s, &mech, m_priv, templ, 3, &key), CKR_OK);
    // With UKM A0..BF, VKO gets AF, AE, ..., A0.
    const Bytes vkoUkm(ukm.rbegin() + 16, ukm.rend());  // the first 16 bytes, reversed
    const Bytes point = nettleVko(c.size, peer.privateLe, attribute(m_s, m_pub, CKA_VALUE), vkoUkm);
    Bytes expected;
    // For 512-bit keys the 64 bytes are Streebog-512 of the point; for 256-bit keys Streebog-256
    // of the point keys an HMAC over two KDF_TREE blocks.
    if (c.size == 64) {
        expected = nettleStreebog512(point);
    } else {
        const Bytes k = nettleStreebog256(point);
        for (unsigned char i = 1; i <= 2; ++i) {
            // Each message: counter i, the label "kdf tree" and a zero byte at offsets 0..9, UKM
            // bytes 16..23 at offsets 10..17, then 0x02 0x00, which is 512, the bits of both
            // 32-byte blocks together.
            unsigned char msg[20] = {i, 'k', 'd', 'f', ' ', 't', 'r', 'e', 'e', 0};
            std::memcpy(msg + 10, ukm.data() + 16, 8);
            msg[18] = 0x02;
            msg[19] = 0x00;
            const Bytes block = nettleHmacStreebog256(k, Bytes(msg, msg + sizeof msg));
            expected.insert(expected.end(), block.begin(), block.end());
        }
    }
    EXPECT_EQ(attribute(m_s, key, CKA_VALUE), expected);
    // Too short a UKM is refused.
    p.ulSharedDataLen = c.size == 64 ? 15 : 23;
    EXPECT_EQ(m_f->C_DeriveKey(m_s, &mech, m_priv, templ, 3, &key), CKR_MECHANISM_PARAM_INVALID);
}

// The private key lacks CKA_DERIVE, so the derive must fail with CKR_KEY_FUNCTION_NOT_PERMITTED;
// the 2012 parameter layout is used for all three cases and no template is given.
TEST_P(GostOracleTest, KeysWithoutDeriveRefuseVko) {
    generate(false);
    const NettleKey peer = nettleGenerate(GetParam().size);
    const Bytes ukm(8, 7);
    Bytes param(TV_GOST12_DERIVE_PARAM_LEN(peer.publicLe.size(), ukm.size()));
    tv_gost12_derive_param_build(param.data(), CKD_NULL, peer.publicLe.data(), peer.publicLe.size(),
                                 ukm.data(), ukm.size());
    CK_MECHANISM mech{CKM_TV_GOSTR3410_12_DERIVE, param.data(), param.size()};
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(m_f->C_DeriveKey(m_s, &mech, m_priv, nullptr, 0, &key),
              CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// Test names take the case's name, as in Keys/GostOracleTest.DigestMatchesNettle/2012_512.
INSTANTIATE_TEST_SUITE_P(Keys, GostOracleTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GostCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace softtoken_test
