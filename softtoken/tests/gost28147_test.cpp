// GOST 28147-89 on the token: CKM_GOST28147 (CFB with key meshing) checked against GnuTLS, and
// the key wrap of CKM_GOST28147_KEY_WRAP round-tripping with its MAC guarding the wrapped key.
#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "p11_client.h"

namespace softtoken_test {
namespace {

// One parameter set under test: name becomes the test-name suffix, oid is DER-encoded into
// CKA_GOST28147_PARAMS, and gnutls is the GnuTLS CFB cipher the token's output must match.
struct SboxCase {
    const char* name;
    const char* oid;
    gnutls_cipher_algorithm_t gnutls;
};

// Each test runs once per SboxCase, with token 0 made, the module initialised and a session from
// openSession(0, true) kept in m_s.
class Gost28147Test : public ModuleTest, public ::testing::WithParamInterface<SboxCase> {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        makeToken(0, "cipher");
        ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
        m_s = openSession(0, true);
    }

    // A session key with a known value and the case's parameter set.
    CK_OBJECT_HANDLE importKey(const Bytes& value) {
        const Bytes params = oidDer(GetParam().oid);
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_GOST28147;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()},
            {CKA_GOST28147_PARAMS, const_cast<unsigned char*>(params.data()), params.size()},
            {CKA_WRAP, &yes, 1},
            {CKA_UNWRAP, &yes, 1}};
        CK_OBJECT_HANDLE h = 0;
        // CKA_WRAP and CKA_UNWRAP are set on every imported key, so the same helper makes both the
        // key-encryption key and the key to be wrapped.
        EXPECT_EQ(m_f->C_CreateObject(m_s, t, 6, &h), CKR_OK);
        return h;
    }

    CK_SESSION_HANDLE m_s = 0;
};

TEST_P(Gost28147Test, CfbMatchesGnutls) {
    // Key bytes are i*7+1: 1, 8, 15, ..., 218 at i = 31.
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes plain(3000);  // past 1024 bytes, so key meshing takes part
    // plain[i] is i modulo 256, so the 3000 bytes repeat the pattern 0..255.
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<unsigned char>(i);
    }
    const CK_OBJECT_HANDLE h = importKey(key);
    // The IV is the mechanism parameter; the same mechanism is reused for decryption below.
    CK_MECHANISM mech{CKM_GOST28147, iv.data(), iv.size()};
    ASSERT_EQ(m_f->C_EncryptInit(m_s, &mech, h), CKR_OK);
    Bytes enc(plain.size());
    CK_ULONG len = enc.size();
    ASSERT_EQ(m_f->C_Encrypt(m_s, plain.data(), plain.size(), enc.data(), &len), CKR_OK);

    gnutls_cipher_hd_t hd;
    gnutls_datum_t k{key.data(), static_cast<unsigned>(key.size())};
    gnutls_datum_t v{iv.data(), static_cast<unsigned>(iv.size())};
    // GnuTLS gets the same key and IV, so its CFB output must equal the token's byte for byte,
    // meshing included.
    ASSERT_EQ(gnutls_cipher_init(&hd, GetParam().gnutls, &k, &v), 0);
    Bytes expected(plain.size());
    ASSERT_EQ(
        gnutls_cipher_encrypt2(hd, plain.data(), plain.size(), expected.data(), expected.size()),
        0);
    gnutls_cipher_deinit(hd);
    EXPECT_EQ(enc, expected);

    ASSERT_EQ(m_f->C_DecryptInit(m_s, &mech, h), CKR_OK);
    Bytes dec(enc.size());
    // len is reset because C_Encrypt overwrote it with the ciphertext length.
    len = dec.size();
    ASSERT_EQ(m_f->C_Decrypt(m_s, enc.data(), enc.size(), dec.data(), &len), CKR_OK);
    EXPECT_EQ(dec, plain);
}

TEST_P(Gost28147Test, KeyWrapRoundTripAndMacCheck) {
    const CK_OBJECT_HANDLE kek = importKey(Bytes(32, 0x42));
    const CK_OBJECT_HANDLE cek = importKey(Bytes(32, 0x17));
    Bytes ukm = {8, 7, 6, 5, 4, 3, 2, 1};
    CK_MECHANISM mech{CKM_GOST28147_KEY_WRAP, ukm.data(), ukm.size()};
    CK_ULONG len = 0;
    // A null buffer asks only for the length; 36 is the 32-byte key plus four more bytes, byte 33
    // among them being treated as the MAC below.
    ASSERT_EQ(m_f->C_WrapKey(m_s, &mech, kek, cek, nullptr, &len), CKR_OK);
    ASSERT_EQ(len, 36u);
    Bytes wrapped(len);
    ASSERT_EQ(m_f->C_WrapKey(m_s, &mech, kek, cek, wrapped.data(), &len), CKR_OK);

    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GOST28147;
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    // Not sensitive and extractable, so CKA_VALUE of the unwrapped key can be read back and
    // compared with the 0x17 bytes.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, 1},
                        {CKA_SENSITIVE, &no, 1},
                        {CKA_EXTRACTABLE, &yes, 1}};
    CK_OBJECT_HANDLE back = 0;
    ASSERT_EQ(m_f->C_UnwrapKey(m_s, &mech, kek, wrapped.data(), wrapped.size(), t, 5, &back),
              CKR_OK);
    EXPECT_EQ(attribute(m_s, back, CKA_VALUE), Bytes(32, 0x17));

    wrapped[33] ^= 1;  // the MAC
    EXPECT_EQ(m_f->C_UnwrapKey(m_s, &mech, kek, wrapped.data(), wrapped.size(), t, 5, &back),
              CKR_WRAPPED_KEY_INVALID);
    wrapped[33] ^= 1;
    ukm[0] ^= 1;  // another UKM gives another key-encryption key
    // mech still points into ukm, so flipping ukm[0] changes the parameter without rebuilding
    // mech; the wrapped bytes are intact again here.
    EXPECT_EQ(m_f->C_UnwrapKey(m_s, &mech, kek, wrapped.data(), wrapped.size(), t, 5, &back),
              CKR_WRAPPED_KEY_INVALID);
}

// Test names take the case's name, as in Sboxes/Gost28147Test.CfbMatchesGnutls/CryptoProA.
INSTANTIATE_TEST_SUITE_P(
    Sboxes, Gost28147Test,
    ::testing::Values(SboxCase{"CryptoProA", "1.2.643.2.2.31.1", GNUTLS_CIPHER_GOST28147_CPA_CFB},
                      SboxCase{"Tc26Z", "1.2.643.7.1.2.5.1.1", GNUTLS_CIPHER_GOST28147_TC26Z_CFB}),
    [](const ::testing::TestParamInfo<SboxCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace softtoken_test
