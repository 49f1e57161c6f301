// The token's PKCS#11 behaviour that the system relies on: PIN retry counters and lockout,
// the vendor entries, secrecy of private keys, policies it refuses, certificates' search fields,
// labels checked before a format, slot events across processes, fault injection, and use from
// several threads.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "file_util.h"
#include "gost_family.h"
#include "object_rules.h"
#include "p11_client.h"
#include "token.h"
#include "token_state.h"
#include "storage_paths.h"
#include "tv/openssl_handles.h"

namespace softtoken_test {
namespace {

namespace fs = std::filesystem;

class TokenTest : public ModuleTest {
protected:
    // Makes slot 0's token labelled "first" with the given number of PIN tries, then initialises
    // the module. The ASSERT_EQ returns only from start, so a test that calls it goes on even if
    // C_Initialize failed.
    void start(unsigned long maxRetries = 10) {
        makeToken(0, "first", maxRetries);
        ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    }

    // Signs 32 bytes, each of value 1, with CKM_GOSTR3410 and no mechanism parameter, and returns
    // signData's result unchanged. Callers can therefore compare it against refusal codes as well
    // as CKR_OK.
    CK_RV signOnce(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
        return signData(m_f, s, key, mech, Bytes(32, 1));
    }
};

TEST_F(TokenTest, WrongPinCountsDownLocksAndUnblockRestores) {
    // Three tries make every stage visible: after each wrong PIN the count goes 3 → 2 (count low),
    // 2 → 1 (final try), 1 → 0 (locked).
    start(3);
    const CK_SESSION_HANDLE s = openSession(0, false);
    EXPECT_EQ(login(s, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
    // One wrong PIN out of three leaves 2, while the maximum still reads 3.
    EXPECT_EQ(extendedInfo(0).ulUserPinRetriesLeft, 2u);
    EXPECT_EQ(extendedInfo(0).ulMaxUserPinRetries, 3u);
    EXPECT_NE(tokenFlags(0) & CKF_USER_PIN_COUNT_LOW, 0u);
    EXPECT_EQ(login(s, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
    // With one try left, the token sets CKF_USER_PIN_FINAL_TRY alongside the low-count flag.
    EXPECT_NE(tokenFlags(0) & CKF_USER_PIN_FINAL_TRY, 0u);
    EXPECT_EQ(login(s, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
    EXPECT_NE(tokenFlags(0) & CKF_USER_PIN_LOCKED, 0u);
    // Locked: even the right PIN is refused, and the count stays at zero.
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_PIN_LOCKED);
    EXPECT_EQ(extendedInfo(0).ulUserPinRetriesLeft, 0u);

    // Unblocking needs the SO.
    EXPECT_EQ(m_ex->C_EX_UnblockUserPIN(s), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(m_ex->C_EX_UnblockUserPIN(s), CKR_OK);
    // The SO is logged out before the user logs in, because a second user type on the same token
    // is refused with CKR_USER_ANOTHER_ALREADY_LOGGED_IN (the next test checks this).
    ASSERT_EQ(m_f->C_Logout(s), CKR_OK);
    // Unblocking clears both the lock and the low-count flag, not just the lock.
    EXPECT_EQ(tokenFlags(0) & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_COUNT_LOW), 0u);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);

    // A right PIN resets a partly used counter.
    ASSERT_EQ(m_f->C_Logout(s), CKR_OK);
    // One wrong PIN takes the count from 3 to 2. The right PIN that follows must put it back to 3,
    // not leave it at 2.
    EXPECT_EQ(login(s, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(extendedInfo(0).ulUserPinRetriesLeft, 3u);
}

TEST_F(TokenTest, LoginStatesFollowTheStandard) {
    start();
    const CK_SESSION_HANDLE s = openSession(0, false);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    // A second login as the same user type is refused, and so is an SO login while the user is
    // logged in.
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(login(s, CKU_SO, kSoPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    CK_SESSION_INFO info;
    ASSERT_EQ(m_f->C_GetSessionInfo(s, &info), CKR_OK);
    // A logged-in user's session reports CKS_RW_USER_FUNCTIONS, even though it was opened with
    // false as openSession's second argument.
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(m_f->C_Logout(s), CKR_OK);
    // Logging out twice: the second call finds nobody logged in.
    EXPECT_EQ(m_f->C_Logout(s), CKR_USER_NOT_LOGGED_IN);
    // Changing the PIN to the one it already is: the vendor's "PIN in history".
    EXPECT_EQ(m_f->C_SetPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 8,
                            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 8),
              CKR_TV_PIN_IN_HISTORY);
    // A new PIN of 3 bytes is below the 6-byte minimum that C_GetTokenInfo reports in the next
    // test, so it fails the length check.
    EXPECT_EQ(m_f->C_SetPIN(s, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)), 8,
                            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("123")), 3),
              CKR_PIN_LEN_RANGE);
}

// A PIN that cannot be right (outside the token's length range) is refused before it is checked,
// and costs no try.
TEST_F(TokenTest, PinsOutOfTheLengthRangeAreRefusedUncounted) {
    start();
    const CK_SESSION_HANDLE s = openSession(0, false);
    // 33 bytes, one past the 32-byte maximum that the token reports below.
    const std::string tooLong(33, '1');
    const struct {
        CK_USER_TYPE user;
        std::string pin;
    } cases[] = {{CKU_USER, ""}, {CKU_USER, "1"},  {CKU_USER, "12345"}, {CKU_USER, tooLong},
                 {CKU_SO, ""},   {CKU_SO, "8765"}, {CKU_SO, tooLong}};
    for (const auto& c : cases) {
        // The PIN's size goes into the failure message, because the cases differ mainly in their
        // length.
        EXPECT_EQ(login(s, c.user, c.pin), CKR_PIN_LEN_RANGE) << c.pin.size() << " bytes";
    }
    auto* pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin));
    // An old PIN of length 0 in C_SetPIN is refused by the same length check.
    EXPECT_EQ(m_f->C_SetPIN(s, pin, 0, pin, 8), CKR_PIN_LEN_RANGE);
    // Both counters still stand at start()'s default of 10, so none of the eight refused PINs used
    // a try.
    EXPECT_EQ(extendedInfo(0).ulUserPinRetriesLeft, 10u);
    EXPECT_EQ(extendedInfo(0).ulAdminPinRetriesLeft, 10u);
    CK_TOKEN_INFO info;
    ASSERT_EQ(m_f->C_GetTokenInfo(0, &info), CKR_OK);
    EXPECT_EQ(info.ulMinPinLen, 6u);
    EXPECT_EQ(info.ulMaxPinLen, 32u);
    // The right PIN still logs in, so nothing above locked the user PIN.
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
}

// An RSA public key brought in by C_CreateObject has its size, as a generated one does.
TEST_F(TokenTest, ImportedRsaPublicKeyCarriesItsModulusBits) {
    start();
    const CK_SESSION_HANDLE s = openSession(0, false);
    // OpenSSL generates a 1024-bit key, so its modulus is 128 bytes.
    const openssl::EvpPkeyPtr rsa(EVP_RSA_gen(1024));
    ASSERT_NE(rsa, nullptr);
    BIGNUM* n = nullptr;
    // If n is null, EVP_PKEY_get_bn_param allocates the BIGNUM; owned frees it when the test ends.
    ASSERT_EQ(EVP_PKEY_get_bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    const openssl::BignumPtr owned(n);
    // BN_bn2bin writes the modulus big-endian, the byte order CKA_MODULUS carries.
    Bytes modulus(BN_num_bytes(n));
    BN_bn2bin(n, modulus.data());
    unsigned char exponent[] = {1, 0, 1};
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    // 2048 deliberately disagrees with the 1024-bit modulus, to test whether the token checks a
    // supplied size against the key.
    CK_ULONG bits = 2048;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_MODULUS, modulus.data(), modulus.size()},
                        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                        {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_OBJECT_HANDLE h = 0;
    // With all five entries the template claims 2048 bits for a 128-byte modulus and is refused.
    // With four, CKA_MODULUS_BITS is left out and the token must supply it.
    EXPECT_EQ(m_f->C_CreateObject(s, t, 5, &h), CKR_TEMPLATE_INCONSISTENT);  // not its size
    ASSERT_EQ(m_f->C_CreateObject(s, t, 4, &h), CKR_OK);
    // The value the token fills in is read back as one CK_ULONG: 128 modulus bytes × 8 = 1024.
    const Bytes value = attribute(s, h, CKA_MODULUS_BITS);
    ASSERT_EQ(value.size(), sizeof(CK_ULONG));
    std::memcpy(&bits, value.data(), sizeof bits);
    EXPECT_EQ(bits, 1024u);
}

// Every certificate object carries the subject, issuer and serial number that OpenSSL reads from
// its value, whoever made it: softtoken-util (imported, or made with a GOST key), C_CreateObject
// without them, and the earlier form's token (which kept the issuer and serial empty; NSS lists no
// certificate without them).
TEST_F(TokenTest, CertificateObjectsCarrySubjectIssuerAndSerial) {
    start();
    // Copies a stored fixture token into slot 1 as it is. The last case below only reads its
    // certificate, whose issuer and serial were kept empty.
    fs::copy(TV_SOFTTOKEN_TEST_DATA "/legacy-token", slotDir(1), fs::copy_options::recursive);
    const std::string pem = m_dir + "/imported.pem";
    const std::string der = m_dir + "/created.der";
    // The shell makes a self-signed RSA certificate in PEM form, then a DER copy of it. Because of
    // &&, system returns 0 only if both openssl runs succeed. Single quotes keep the paths whole.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:1024 -nodes -keyout '" + m_dir +
                           "/imported.key' -subj /CN=imported -days 2 -out '" + pem +
                           "' 2>/dev/null && openssl x509 -in '" + pem + "' -outform DER -out '" +
                           der + "'")
                              .c_str()),
              0);
    // Creates a token certificate with ID 0x0C whose CKA_ISSUER is given empty and whose subject
    // and serial are absent. The token must fill all three from CKA_VALUE. The lambda returns 0 or
    // 1 to match util's exit status.
    auto createWithoutNames = [&] {
        const CK_SESSION_HANDLE s = openSession(0, true);
        Bytes value = softtoken::readFile(der, 1 << 20);
        Bytes id{0x0C};
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_ID, id.data(), id.size()},
                            {CKA_VALUE, value.data(), value.size()},
                            {CKA_ISSUER, nullptr, 0}};
        CK_OBJECT_HANDLE h = 0;
        return m_f->C_CreateObject(s, t, 6, &h) == CKR_OK ? 0 : 1;
    };
    // Each case pairs a way to make a certificate with the slot and one-byte CKA_ID to look it up
    // by. The last case makes nothing and reads the fixture copied into slot 1.
    const struct {
        std::function<int()> make;
        CK_SLOT_ID slot;
        unsigned char id;
    } cases[] = {
        {[&] { return util("import-cert --slot 0 --pin 12345678 --id 0a --file '" + pem + "'"); },
         0, 0x0A},
        {[&] { return util("gen-gost --slot 0 --pin 12345678 --id 0b --cert Made"); }, 0, 0x0B},
        {createWithoutNames, 0, 0x0C},
        {[] { return 0; }, 1, 0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.id));
        ASSERT_EQ(c.make(), 0);
        const CK_SESSION_HANDLE s = openSession(c.slot, false);
        // findOne returns 0 when no certificate with that class and ID is visible.
        const CK_OBJECT_HANDLE h = findOne(s, CKO_CERTIFICATE, Bytes{c.id});
        ASSERT_NE(h, 0u);
        const Bytes value = attribute(s, h, CKA_VALUE);
        const unsigned char* p = value.data();
        // d2i_X509 moves p forward, so a copy of the data pointer is passed, not value.data()
        // itself.
        const openssl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(value.size())));
        ASSERT_NE(x, nullptr);
        // Copies the DER that i2d allocated into Bytes and frees OpenSSL's buffer. A negative
        // length, which i2d returns on error, gives empty Bytes, which then fails the comparison.
        auto encoded = [](int length, unsigned char* buffer) {
            Bytes out(buffer, buffer + (length > 0 ? length : 0));
            OPENSSL_free(buffer);
            return out;
        };
        // The buffer is set back to nullptr before each i2d call so OpenSSL allocates a new one
        // instead of writing into the buffer already freed.
        unsigned char* buffer = nullptr;
        int length = i2d_X509_NAME(X509_get_subject_name(x.get()), &buffer);
        EXPECT_EQ(attribute(s, h, CKA_SUBJECT), encoded(length, buffer));
        buffer = nullptr;
        length = i2d_X509_NAME(X509_get_issuer_name(x.get()), &buffer);
        EXPECT_EQ(attribute(s, h, CKA_ISSUER), encoded(length, buffer));
        buffer = nullptr;
        length = i2d_ASN1_INTEGER(X509_get_serialNumber(x.get()), &buffer);
        EXPECT_EQ(attribute(s, h, CKA_SERIAL_NUMBER), encoded(length, buffer));
    }
}

// The token has no context-specific login (nor the older secondary authentication) and no
// attribute templates, mechanism lists or trusted wrapping: a key may not claim them (it would read
// them back and never keep them), and whether a key asks for re-authentication is fixed when it is
// made. Nor may an object carry an attribute type the token does not know, a date that is not one,
// or a certificate's check value that does not match. A trusted object is the SO's to make.
TEST_F(TokenTest, PoliciesTheTokenCannotKeepAreRefused) {
    start();
    const CK_SESSION_HANDLE s = openSession(0, true);
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    // Used only as the value of a CKA_ALLOWED_MECHANISMS entry, which the token refuses by type.
    CK_MECHANISM_TYPE allowed[] = {CKM_GOSTR3410};
    // A one-entry template that serves as the value of template-typed attributes. Its content
    // never matters, because those types are refused.
    CK_ATTRIBUTE empty[] = {{CKA_TOKEN, &yes, 1}};
    // Generates a token GOST key pair whose private template holds CKA_TOKEN plus one extra
    // attribute, so each case changes exactly one thing. It reports the private handle through
    // priv when one is given.
    auto keyPair = [&](CK_ATTRIBUTE extra, CK_OBJECT_HANDLE* priv = nullptr) {
        const Bytes params = oidDer("1.2.643.2.2.35.1");
        const Bytes hash = oidDer("1.2.643.7.1.1.2.2");
        CK_ATTRIBUTE pubT[] = {
            {CKA_TOKEN, &yes, 1},
            {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(params.data()), params.size()},
            {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(hash.data()), hash.size()}};
        CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}, extra};
        CK_MECHANISM mech{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0;
        CK_OBJECT_HANDLE made = 0;
        const CK_RV rv = m_f->C_GenerateKeyPair(s, &mech, pubT, 3, privT, 2, &pub, &made);
        if (priv != nullptr) {
            *priv = made;
        }
        return rv;
    };
    // Generates a GOST 28147 secret key whose template holds CKA_TOKEN plus the one attribute
    // under test.
    auto secretKey = [&](CK_ATTRIBUTE extra) {
        CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1}, extra};
        CK_MECHANISM mech{CKM_GOST28147_KEY_GEN, nullptr, 0};
        CK_OBJECT_HANDLE h = 0;
        return m_f->C_GenerateKey(s, &mech, t, 2, &h);
    };
    // Creates a token data object from its class, CKA_TOKEN and the attribute under test.
    auto dataObject = [&](CK_ATTRIBUTE extra) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, extra};
        CK_OBJECT_HANDLE h = 0;
        return m_f->C_CreateObject(s, t, 3, &h);
    };
    const std::string der = m_dir + "/check-value.der";
    // Makes a P-256 self-signed certificate in DER form. Its key goes to /dev/null because only
    // the certificate bytes are needed.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                           "-keyout /dev/null -subj /CN=check -outform DER -out '" +
                           der + "' 2>/dev/null")
                              .c_str()),
              0);
    Bytes certificate = softtoken::readFile(der, 1 << 20);
    // The SHA-1 digest of the DER is taken into a buffer of the largest digest size, then cut to
    // its first three bytes. The token accepts exactly those three bytes as the certificate's
    // check value.
    Bytes rightCheck(EVP_MAX_MD_SIZE);
    ASSERT_EQ(EVP_Digest(certificate.data(), certificate.size(), rightCheck.data(), nullptr,
                         EVP_sha1(), nullptr),
              1);
    rightCheck.resize(3);
    // Three bytes that differ from the true prefix, for the mismatch case below.
    Bytes wrongCheck{0, 0, 0};
    auto certificateWith = [&](Bytes& check) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_VALUE, certificate.data(), certificate.size()},
                            {CKA_CHECK_VALUE, check.data(), check.size()}};
        CK_OBJECT_HANDLE h = 0;
        return m_f->C_CreateObject(s, t, 5, &h);
    };
    // A certificate that asks for CKA_TRUSTED. The user is refused with CKR_ATTRIBUTE_READ_ONLY;
    // the SO succeeds at the end of the test.
    auto trustedCertificate = [&] {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_VALUE, certificate.data(), certificate.size()},
                            {CKA_TRUSTED, &yes, 1}};
        CK_OBJECT_HANDLE h = 0;
        return m_f->C_CreateObject(s, t, 5, &h);
    };
    // An eight-digit date is accepted. The four-character and eight-letter values test the two
    // ways a date can fail.
    char date[] = "20240101";
    char shortDate[] = "2020";
    char letters[] = "abcdefgh";
    CK_FLAGS pinFlags = 1;
    constexpr CK_ATTRIBUTE_TYPE kUnknown = 0x12345;
    // CKA_WRAP_TEMPLATE includes the CKF_ARRAY_ATTRIBUTE bit, so clearing it yields a type number
    // the token does not know. The token must refuse it by type, not read it as the template.
    const CK_ATTRIBUTE_TYPE wrapTemplateWithoutArrayBit = CKA_WRAP_TEMPLATE & ~CKF_ARRAY_ATTRIBUTE;
    CK_OBJECT_HANDLE key = 0;
    // The key made with CKA_ALWAYS_AUTHENTICATE false is the target of every later set and copy
    // case.
    ASSERT_EQ(keyPair({CKA_ALWAYS_AUTHENTICATE, &no, 1}, &key), CKR_OK);
    // What the token keeps is taken.
    EXPECT_EQ(keyPair({CKA_SECONDARY_AUTH, &no, 1}), CKR_OK);
    EXPECT_EQ(keyPair({CKA_START_DATE, date, 8}), CKR_OK);
    // CKA_TV_JOURNAL is a vendor attribute the token keeps, so it is accepted on a generated
    // private key.
    EXPECT_EQ(keyPair({CKA_TV_JOURNAL, &yes, 1}), CKR_OK);
    EXPECT_EQ(certificateWith(rightCheck), CKR_OK);
    CK_ATTRIBUTE noTrustedWrapping{CKA_WRAP_WITH_TRUSTED, &no, 1};
    // Setting trusted wrapping to false is allowed. Setting it to true is refused with
    // CKR_ATTRIBUTE_VALUE_INVALID, whereas CKA_ALWAYS_AUTHENTICATE is read-only even when set to
    // the value it already has.
    EXPECT_EQ(m_f->C_SetAttributeValue(s, key, &noTrustedWrapping, 1), CKR_OK);
    // Each case carries a description for the failure message, a call and the return code it must
    // give. Boolean policies the token cannot keep give CKR_ATTRIBUTE_VALUE_INVALID; attribute
    // types it does not keep at all give CKR_ATTRIBUTE_TYPE_INVALID.
    const struct {
        const char* what;
        std::function<CK_RV()> make;
        CK_RV expected;
    } cases[] = {
        {"generated key asking for re-authentication",
         [&] {
             return keyPair({CKA_ALWAYS_AUTHENTICATE, &yes, 1});
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"generated key wrapped only with trusted keys",
         [&] {
             return keyPair({CKA_WRAP_WITH_TRUSTED, &yes, 1});
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"generated key with a mechanism list",
         [&] {
             return keyPair({CKA_ALLOWED_MECHANISMS, allowed, sizeof allowed});
         },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"generated key with an unwrap template",
         [&] {
             return keyPair({CKA_UNWRAP_TEMPLATE, empty, sizeof empty});
         },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"secret key wrapped only with trusted keys",
         [&] {
             return secretKey({CKA_WRAP_WITH_TRUSTED, &yes, 1});
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"secret key with a derive template",
         [&] {
             return secretKey({CKA_DERIVE_TEMPLATE, empty, sizeof empty});
         },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"created object asking for re-authentication",
         [&] {
             return dataObject({CKA_ALWAYS_AUTHENTICATE, &yes, 1});
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"trusted object made by the user", trustedCertificate, CKR_ATTRIBUTE_READ_ONLY},
        {"generated key asking for secondary authentication",
         [&] {
             return keyPair({CKA_SECONDARY_AUTH, &yes, 1});
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"re-authentication set later",
         [&] {
             CK_ATTRIBUTE a{CKA_ALWAYS_AUTHENTICATE, &yes, 1};
             return m_f->C_SetAttributeValue(s, key, &a, 1);
         },
         CKR_ATTRIBUTE_READ_ONLY},
        {"re-authentication set later to what it is",
         [&] {
             // Setting false over false is still refused: after creation, the attribute cannot be
             // set at all.
             CK_ATTRIBUTE a{CKA_ALWAYS_AUTHENTICATE, &no, 1};
             return m_f->C_SetAttributeValue(s, key, &a, 1);
         },
         CKR_ATTRIBUTE_READ_ONLY},
        {"secondary authentication set later",
         [&] {
             CK_ATTRIBUTE a{CKA_SECONDARY_AUTH, &yes, 1};
             return m_f->C_SetAttributeValue(s, key, &a, 1);
         },
         CKR_ATTRIBUTE_READ_ONLY},
        {"an attribute type the token does not know",
         [&] {
             return dataObject({kUnknown, &yes, 1});
         },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"the PIN flags of secondary authentication",
         [&] {
             return keyPair({CKA_AUTH_PIN_FLAGS, &pinFlags, sizeof pinFlags});
         },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"a wrap template's type without its array bit",
         [&] {
             // Passes the template as a value of a type number that is not an array type, to check
             // the number alone decides.
             return secretKey({wrapTemplateWithoutArrayBit, empty, sizeof empty});
         },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"an attribute type the token does not know, set later",
         [&] {
             CK_ATTRIBUTE a{kUnknown, &yes, 1};
             return m_f->C_SetAttributeValue(s, key, &a, 1);
         },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"an attribute type the token does not know, in a copy",
         [&] {
             CK_ATTRIBUTE a{kUnknown, &yes, 1};
             CK_OBJECT_HANDLE h = 0;
             // A copy's template passes the same attribute-type check as a new object.
             return m_f->C_CopyObject(s, key, &a, 1, &h);
         },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"a start date that is not eight digits",
         [&] {
             // A four-byte start date is refused because a date must be eight digits.
             return keyPair({CKA_START_DATE, shortDate, 4});
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"an end date of letters set later",
         [&] {
             CK_ATTRIBUTE a{CKA_END_DATE, letters, 8};
             return m_f->C_SetAttributeValue(s, key, &a, 1);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a certificate whose check value does not match",
         [&] { return certificateWith(wrongCheck); }, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a check value of a data object",
         [&] {
             // The right three bytes are still refused, because a data object has no
             // CKA_CHECK_VALUE at all.
             return dataObject({CKA_CHECK_VALUE, rightCheck.data(), rightCheck.size()});
         },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"trusted wrapping set later",
         [&] {
             CK_ATTRIBUTE a{CKA_WRAP_WITH_TRUSTED, &yes, 1};
             return m_f->C_SetAttributeValue(s, key, &a, 1);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"copy asking for re-authentication",
         [&] {
             CK_ATTRIBUTE a{CKA_ALWAYS_AUTHENTICATE, &yes, 1};
             CK_OBJECT_HANDLE h = 0;
             // A copy cannot turn on re-authentication that the source key lacks.
             return m_f->C_CopyObject(s, key, &a, 1, &h);
         },
         CKR_ATTRIBUTE_READ_ONLY},
    };
    // A null template with count 0 matches every visible object, and one C_FindObjects call
    // returns at most 32 handles. The count is taken before the cases run.
    const size_t objects = [&] {
        EXPECT_EQ(m_f->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
        CK_OBJECT_HANDLE h[32];
        CK_ULONG n = 0;
        EXPECT_EQ(m_f->C_FindObjects(s, h, 32, &n), CKR_OK);
        EXPECT_EQ(m_f->C_FindObjectsFinal(s), CKR_OK);
        return n;
    }();
    // EXPECT_EQ lets every case run after one fails, and c.what names the failing case.
    for (const auto& c : cases) {
        EXPECT_EQ(c.make(), c.expected) << c.what;
    }
    // After all the refused set and copy calls, the key still reads false for both policies.
    EXPECT_EQ(attribute(s, key, CKA_ALWAYS_AUTHENTICATE), Bytes{CK_FALSE});
    EXPECT_EQ(attribute(s, key, CKA_WRAP_WITH_TRUSTED), Bytes{CK_FALSE});
    EXPECT_EQ(m_f->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE h[32];
    CK_ULONG n = 0;
    EXPECT_EQ(m_f->C_FindObjects(s, h, 32, &n), CKR_OK);
    EXPECT_EQ(m_f->C_FindObjectsFinal(s), CKR_OK);
    // The count is unchanged, so no refused template left an object behind.
    EXPECT_EQ(n, objects) << "a refused template made an object";
    // The SO may make a trusted public object.
    ASSERT_EQ(m_f->C_Logout(s), CKR_OK);
    ASSERT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(trustedCertificate(), CKR_OK);
}

// A key that an earlier version stored asking for re-authentication at each use (or for the older
// secondary authentication, or for trusted wrapping) is not used without it: the token has no
// context-specific login. Nor can the policy be taken back to make the key usable.
TEST_F(TokenTest, AKeyStoredAskingForReAuthenticationIsNotUsed) {
    // Only makes the token, without C_Initialize. The pairs are written straight through
    // softtoken::Token first, then the module is initialised at the end of the block.
    makeToken(0, "earlier");
    const CK_ATTRIBUTE_TYPE policies[] = {CKA_ALWAYS_AUTHENTICATE, CKA_SECONDARY_AUTH,
                                          CKA_WRAP_WITH_TRUSTED};
    {
        softtoken::Token token(slotDir(0));
        // The PIN bytes exclude the terminating NUL.
        const softtoken::Pin pin(kUserPin, kUserPin + std::strlen(kUserPin));
        ASSERT_EQ(token.login(CKU_USER, pin), CKR_OK);
        for (const CK_ATTRIBUTE_TYPE policy : policies) {
            softtoken::Attributes pub;
            softtoken::Attributes priv;
            pub.setUlong(CKA_CLASS, CKO_PUBLIC_KEY);
            priv.setUlong(CKA_CLASS, CKO_PRIVATE_KEY);
            // Both halves share an ID equal to the policy type's low byte. The three types' low
            // bytes differ, so each pair has its own ID.
            for (softtoken::Attributes* a : {&pub, &priv}) {
                a->setBool(CKA_TOKEN, true);
                a->set(CKA_ID, Bytes{static_cast<unsigned char>(policy)});
                a->set(CKA_GOSTR3410_PARAMS, oidDer("1.2.643.2.2.35.1"));
                a->set(CKA_GOSTR3411_PARAMS, oidDer("1.2.643.7.1.1.2.2"));
            }
            // The pair is generated and completed as the module would complete it. Only then is
            // the policy set to true, bypassing the refusal that C_GenerateKeyPair applies.
            softtoken::gost_family::generate(CKM_GOSTR3410_KEY_PAIR_GEN, pub, priv);
            softtoken::object_rules::completeNewObject(pub,
                                                       softtoken::object_rules::Origin::Generated);
            softtoken::object_rules::completeNewObject(priv,
                                                       softtoken::object_rules::Origin::Generated);
            priv.setBool(policy, true);  // as the earlier version took it
            token.objects().addPair(pub, priv, 0);
        }
    }
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = openSession(0, true);
    for (const CK_ATTRIBUTE_TYPE policy : policies) {
        SCOPED_TRACE(policy);
        const CK_OBJECT_HANDLE key =
            findOne(s, CKO_PRIVATE_KEY, Bytes{static_cast<unsigned char>(policy)});
        ASSERT_NE(key, 0u);
        // The stored policy reads back as true rather than being hidden or reset.
        EXPECT_EQ(attribute(s, key, policy), Bytes{CK_TRUE});
        // Signing is refused with CKR_KEY_FUNCTION_NOT_PERMITTED, because the token has no way to
        // meet the policy.
        EXPECT_EQ(signOnce(s, key), CKR_KEY_FUNCTION_NOT_PERMITTED);
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE off{policy, &no, 1};
        // Turning the policy off is refused as read-only. The key still reads true and still
        // cannot sign.
        EXPECT_EQ(m_f->C_SetAttributeValue(s, key, &off, 1), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(attribute(s, key, policy), Bytes{CK_TRUE});
        EXPECT_EQ(signOnce(s, key), CKR_KEY_FUNCTION_NOT_PERMITTED);
    }
}

// C_InitToken checks its label before it changes anything: one that is not UTF-8 (a Latin-1
// "café") or holds a control character is refused and the token stays as it was, PIN tries too;
// one cut inside a letter at its 32nd byte (as pkcs11-tool cuts a long Cyrillic label) is taken up
// to its last whole letter.
TEST_F(TokenTest, InitTokenChecksItsLabelFirst) {
    start();
    CK_SESSION_HANDLE s = openSession(0, true);
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    // A key pair is made first, so the refused labels can prove that nothing was erased.
    gostKeyPair(s, pub, priv);
    // C_InitToken needs no session open on the slot, so all are closed.
    ASSERT_EQ(m_f->C_CloseAllSessions(0), CKR_OK);
    // Pads with blanks to 32 bytes, the fixed width of CK_TOKEN_INFO's label.
    auto padded = [](std::string text) {
        text.resize(32, ' ');
        return text;
    };
    // "Ж" is two bytes: 15 of them after one ASCII letter end at byte 31, the 16th is cut.
    std::string cyrillic = "A";
    // "A" plus 16 two-byte letters is 33 bytes. Taking 32 splits the 16th letter after its first
    // byte, so the token keeps 31 bytes: "A" and 15 whole letters.
    for (int i = 0; i < 16; ++i) {
        cyrillic += "\xD0\x96";
    }
    // The refused cases are bytes that are not UTF-8 (a lone Latin-1 byte, a bad continuation
    // byte, a cut four-byte sequence) and labels holding a control character, including a NUL
    // inside the text and a valid two-byte UTF-8 control. All of them come before the accepted
    // cases.
    const struct {
        std::string label;
        CK_RV expected;
        std::string kept;  // the label the token shows afterwards
    } cases[] = {
        {padded("caf\xE9"), CKR_ARGUMENTS_BAD, "first"},
        {padded("\xC3\x28 bad"), CKR_ARGUMENTS_BAD, "first"},
        {padded("\xF0\x9F\x98"), CKR_ARGUMENTS_BAD, "first"},
        // Control characters would fake lines or terminal commands where the label is shown.
        {padded("a\nslot 5: fake"), CKR_ARGUMENTS_BAD, "first"},
        {padded("\x1B[2Jcleared"), CKR_ARGUMENTS_BAD, "first"},
        {padded(std::string("ab\0cd", 5)), CKR_ARGUMENTS_BAD, "first"},
        {padded("\xC2\x9B"
                "2J"),
         CKR_ARGUMENTS_BAD, "first"},
        {cyrillic.substr(0, 32), CKR_OK, cyrillic.substr(0, 31)},
        // NULs after the label pad it, as blanks do (a zeroed buffer).
        {std::string("zeroed").append(26, '\0'), CKR_OK, "zeroed"},
        {std::string(32, '\0'), CKR_OK, ""},
    };
    // The PIN and label are copied into mutable strings, because the PKCS#11 calls take non-const
    // pointers.
    std::string so = kSoPin;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string label = c.label;
        EXPECT_EQ(m_f->C_InitToken(0, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                                   reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
                  c.expected);
        CK_TOKEN_INFO info;
        ASSERT_EQ(m_f->C_GetTokenInfo(0, &info), CKR_OK);
        // All 32 bytes are compared. The cut Cyrillic label is kept at 31 bytes and padded with
        // one blank.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), padded(c.kept));
        // The refused cases precede every accepted one, so the key made above must still exist. A
        // session is opened only to find it, then closed again for the next C_InitToken.
        if (c.expected != CKR_OK) {
            EXPECT_EQ(extendedInfo(0).ulAdminPinRetriesLeft, 10u);
            s = openSession(0, true);
            EXPECT_NE(findOne(s, CKO_PRIVATE_KEY), 0u) << "the key went with a refused label";
            ASSERT_EQ(m_f->C_CloseAllSessions(0), CKR_OK);
        }
    }
    // The vendor's format checks its label the same way.
    TV_FORMAT_PARAMS f;
    // The parameter block is zeroed and then given its own size, as the format test below does.
    std::memset(&f, 0, sizeof f);
    f.ulSizeofThis = sizeof f;
    std::string user = kUserPin;
    std::string latin1 = "caf\xE9";
    f.pUserPin = reinterpret_cast<CK_UTF8CHAR_PTR>(user.data());
    f.ulUserPinLen = user.size();
    f.ulPinChangePolicy = 2;
    f.ulMinAdminPinLen = 6;
    f.ulMinUserPinLen = 6;
    f.ulMaxAdminPinRetries = 10;
    f.ulMaxUserPinRetries = 10;
    std::string newLine = "a\nb";
    // Both the Latin-1 label and the one with a newline are refused by the vendor format.
    for (std::string* label : {&latin1, &newLine}) {
        f.pLabel = reinterpret_cast<CK_UTF8CHAR_PTR>(label->data());
        f.ulLabelLen = label->size();
        EXPECT_EQ(
            m_ex->C_EX_FormatToken(0, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(), &f),
            CKR_ARGUMENTS_BAD);
    }
    // The SO's tries stay at 10 after the two refused formats.
    EXPECT_EQ(extendedInfo(0).ulAdminPinRetriesLeft, 10u);
}

TEST_F(TokenTest, PrivateKeysAreSecretAndHiddenWithoutLogin) {
    start();
    const CK_SESSION_HANDLE s = openSession(0, true);
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    gostKeyPair(s, pub, priv);
    // A generated private key reads as sensitive, not extractable and always sensitive.
    EXPECT_EQ(attribute(s, priv, CKA_SENSITIVE), Bytes{CK_TRUE});
    EXPECT_EQ(attribute(s, priv, CKA_EXTRACTABLE), Bytes{CK_FALSE});
    EXPECT_EQ(attribute(s, priv, CKA_ALWAYS_SENSITIVE), Bytes{CK_TRUE});
    unsigned char buf[64];
    CK_ATTRIBUTE value{CKA_VALUE, buf, sizeof buf};
    // The refused value also sets the length to CK_UNAVAILABLE_INFORMATION, so a caller cannot
    // mistake the buffer for data.
    EXPECT_EQ(m_f->C_GetAttributeValue(s, priv, &value, 1), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(value.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE unsensitive{CKA_SENSITIVE, &no, 1};
    // Sensitivity cannot be turned off once set.
    EXPECT_EQ(m_f->C_SetAttributeValue(s, priv, &unsensitive, 1), CKR_ATTRIBUTE_READ_ONLY);
    // An attribute the object lacks: CKR_ATTRIBUTE_TYPE_INVALID with the length -1.
    CK_ATTRIBUTE missing{CKA_MODULUS, nullptr, 0};
    EXPECT_EQ(m_f->C_GetAttributeValue(s, pub, &missing, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(missing.ulValueLen, CK_UNAVAILABLE_INFORMATION);

    ASSERT_EQ(m_f->C_Logout(s), CKR_OK);
    // After logout the private key is hidden from a search while the public key stays visible.
    EXPECT_EQ(findOne(s, CKO_PRIVATE_KEY), 0u);
    EXPECT_NE(findOne(s, CKO_PUBLIC_KEY), 0u);
    // The handle obtained while logged in is now invalid, not merely refused for signing.
    EXPECT_EQ(signOnce(s, priv), CKR_KEY_HANDLE_INVALID);
}

TEST_F(TokenTest, HardwareFeatureObjectCarriesVendorAttributes) {
    start();
    const CK_SESSION_HANDLE s = openSession(0, false);
    CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
    CK_HW_FEATURE_TYPE type = CKH_TV_TOKEN_FEATURES;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &type, sizeof type}};
    // The search is by class and the vendor feature type, and must find exactly one object.
    ASSERT_EQ(m_f->C_FindObjectsInit(s, t, 2), CKR_OK);
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    ASSERT_EQ(m_f->C_FindObjects(s, &h, 1, &n), CKR_OK);
    ASSERT_EQ(m_f->C_FindObjectsFinal(s), CKR_OK);
    ASSERT_EQ(n, 1u);
    // The start values differ from the expected ones, so an attribute the call left unwritten
    // would fail its check.
    CK_ULONG smMode = 99, interfaces = 0;
    CK_BYTE sm = 9, tls = 0;
    CK_ATTRIBUTE read[] = {{CKA_TV_HW_SM_MODE, &smMode, sizeof smMode},
                           {CKA_TV_HW_INTERFACES, &interfaces, sizeof interfaces},
                           {CKA_TV_HW_SM, &sm, 1},
                           {CKA_TV_HW_TLS_PROFILE, &tls, 1}};
    // All four vendor attributes are read in one call.
    ASSERT_EQ(m_f->C_GetAttributeValue(s, h, read, 4), CKR_OK);
    EXPECT_EQ(smMode, 0u);
    EXPECT_EQ(interfaces, 1u);
    EXPECT_EQ(sm, 0);
    EXPECT_EQ(tls, 1);
    EXPECT_FALSE(attribute(s, h, CKA_TV_HW_VENDOR_MODEL_NAME).empty());
    // The feature object belongs to the token and cannot be destroyed.
    EXPECT_EQ(m_f->C_DestroyObject(s, h), CKR_ACTION_PROHIBITED);
}

TEST_F(TokenTest, FormatEntryResetsTokenAndWritesJournal) {
    start();
    CK_SESSION_HANDLE s = openSession(0, true);
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    gostKeyPair(s, pub, priv);
    TV_FORMAT_PARAMS f;
    std::memset(&f, 0, sizeof f);
    f.ulSizeofThis = sizeof f;
    // The new SO and user PINs differ from the current ones, so the logins below can tell which
    // PIN is in force.
    std::string so = "SOsecret9", user = "user5555", label = "formatted";
    f.pAdminPin = reinterpret_cast<CK_UTF8CHAR_PTR>(so.data());
    f.ulAdminPinLen = so.size();
    f.pUserPin = reinterpret_cast<CK_UTF8CHAR_PTR>(user.data());
    f.ulUserPinLen = user.size();
    f.ulPinChangePolicy = 2;
    f.ulMinAdminPinLen = 6;
    f.ulMinUserPinLen = 6;
    f.ulMaxAdminPinRetries = 10;
    f.ulMaxUserPinRetries = 10;
    f.pLabel = reinterpret_cast<CK_UTF8CHAR_PTR>(label.data());
    f.ulLabelLen = label.size();
    std::string currentSo = kSoPin;
    auto* adminPin = reinterpret_cast<CK_UTF8CHAR_PTR>(currentSo.data());
    // The format is refused while a session is open. All sessions are closed before it is tried
    // again.
    EXPECT_EQ(m_ex->C_EX_FormatToken(0, adminPin, currentSo.size(), &f), CKR_SESSION_EXISTS);
    ASSERT_EQ(m_f->C_CloseAllSessions(0), CKR_OK);
    std::string wrongSo = "99999999";
    // A wrong SO PIN is refused before anything is reset.
    EXPECT_EQ(m_ex->C_EX_FormatToken(0, reinterpret_cast<CK_UTF8CHAR_PTR>(wrongSo.data()), 8, &f),
              CKR_PIN_INCORRECT);
    // The format is authorised with the current SO PIN, not the new one it sets.
    ASSERT_EQ(m_ex->C_EX_FormatToken(0, adminPin, currentSo.size(), &f), CKR_OK);

    CK_TOKEN_INFO info;
    ASSERT_EQ(m_f->C_GetTokenInfo(0, &info), CKR_OK);
    // Only the first 9 bytes, the length of "formatted", are compared; the rest is padding.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 9), label);
    const TV_TOKEN_INFO_EXTENDED ex = extendedInfo(0);
    EXPECT_EQ(ex.ulTokenType, TV_TOKEN_TYPE_ONYX);
    // After a format both PINs count as the ones just set, so neither not-default flag is on.
    EXPECT_EQ(
        ex.ulFlags & (TV_TOKEN_FLAGS_USER_PIN_NOT_DEFAULT | TV_TOKEN_FLAGS_ADMIN_PIN_NOT_DEFAULT),
        0u);
    // With ulPinChangePolicy 2, both the admin and the user may change the user PIN.
    EXPECT_NE(ex.ulFlags & TV_TOKEN_FLAGS_ADMIN_CHANGE_USER_PIN, 0u);
    EXPECT_NE(ex.ulFlags & TV_TOKEN_FLAGS_USER_CHANGE_USER_PIN, 0u);
    EXPECT_EQ(ex.ulUserPinRetriesLeft, 10u);
    EXPECT_GT(ex.ulFreeMemory, 0u);
    EXPECT_LE(ex.ulFreeMemory, ex.ulTotalMemory);

    s = openSession(0, false);
    // The old user PIN no longer works; only the one the format set does.
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    ASSERT_EQ(login(s, CKU_USER, user), CKR_OK);
    EXPECT_EQ(findOne(s, CKO_PRIVATE_KEY), 0u);  // the key pair went with the format
    // The format removes the user's objects but keeps the token's feature object.
    EXPECT_NE(findOne(s, CKO_HW_FEATURE), 0u);   // the feature object stays

    CK_ULONG size = 0;
    // A null buffer returns the journal's size. A size of 1 gives CKR_BUFFER_TOO_SMALL, and the
    // third call fills the buffer.
    ASSERT_EQ(m_ex->C_EX_GetJournal(0, nullptr, &size), CKR_OK);
    ASSERT_GT(size, 0u);
    std::string journal(size, '\0');
    CK_ULONG small = 1;
    EXPECT_EQ(m_ex->C_EX_GetJournal(0, reinterpret_cast<CK_BYTE_PTR>(journal.data()), &small),
              CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(m_ex->C_EX_GetJournal(0, reinterpret_cast<CK_BYTE_PTR>(journal.data()), &size),
              CKR_OK);
    EXPECT_NE(journal.find("format"), std::string::npos);
    EXPECT_NE(journal.find("login user"), std::string::npos);
    // The journal records events but never the PIN text that was used.
    EXPECT_EQ(journal.find(user), std::string::npos);  // never a PIN
}

TEST_F(TokenTest, ProfileListIsReadAndHandedBack) {
    start();
    TV_PROFILE_LIST list{nullptr, 0};
    // The first call, with null pValues, returns the count. The second fills a vector of that
    // size.
    ASSERT_EQ(m_ex->C_EX_ProfileControl(0, TV_PROFILE_GET_LIST, &list), CKR_OK);
    ASSERT_GT(list.ulCount, 0u);
    std::vector<CK_ULONG> values(list.ulCount);
    list.pValues = values.data();
    ASSERT_EQ(m_ex->C_EX_ProfileControl(0, TV_PROFILE_GET_LIST, &list), CKR_OK);
    // The first listed profile can be selected. The unknown command 77 and the empty slot 5 are
    // refused.
    EXPECT_EQ(m_ex->C_EX_ProfileControl(0, TV_PROFILE_SELECT, values.data()), CKR_OK);
    EXPECT_EQ(m_ex->C_EX_ProfileControl(0, 77, values.data()), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_ex->C_EX_ProfileControl(5, TV_PROFILE_GET_LIST, &list), CKR_TOKEN_NOT_PRESENT);
}

// Numbers of the token file that are no whole number of their field's range are not truncated
// (a minimum PIN length of 2.5 read as 2) or converted out of range (1e300 read as 0, a PIN
// iteration count that fails the right PIN): the file is damaged and the token absent.
TEST_F(TokenTest, TokenFileNumbersMustBeWholeNumbersInRange) {
    // An empty record means the field sits at the top level of token.json; otherwise it sits
    // inside that PIN record. 4294967296.0 is 2^32, one past the largest 32-bit count, and 0
    // iterations is refused.
    const struct {
        const char* record;  // the PIN record holding the field, or "" for the file itself
        const char* field;
        nlohmann::json value;
    } cases[] = {
        {"", "minUserPinLen", 1e300}, {"", "minUserPinLen", 2.5},
        {"", "minSoPinLen", -1},      {"", "pinChangePolicy", 1e20},
        {"", "profiles", {1, 0.5}},   {"userPin", "iterations", 1e300},
        {"userPin", "iterations", 0}, {"userPin", "iterations", 4294967296.0},
        {"soPin", "left", 3.5},       {"soPin", "max", -1e300},
        {"", "kdfIterations", 1e300}, {"", "kdfIterations", 50000.5},
    };
    makeToken(0, "first");
    const std::string file = softtoken::slotFolder(m_dir, 0) + "/token.json";
    // The untouched file is kept, so each case changes one field of the original and the test can
    // restore it at the end.
    const softtoken::Bytes original = softtoken::readFile(file, softtoken::kMaxTokenFileBytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.record) + " " + c.field + " " + c.value.dump());
        // Each case parses the original again, so only one field differs from a good file at a
        // time.
        nlohmann::json state = nlohmann::json::parse(original.begin(), original.end());
        (*c.record == '\0' ? state : state.at(c.record))[c.field] = c.value;
        const std::string text = state.dump();
        softtoken::writeFileAtomic(file, softtoken::Bytes(text.begin(), text.end()));
        // Each damaged file must leave slot 0 with no token. Finalising lets the next case start
        // with a fresh C_Initialize.
        ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
        CK_TOKEN_INFO info;
        EXPECT_EQ(m_f->C_GetTokenInfo(0, &info), CKR_TOKEN_NOT_PRESENT);
        ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
    }
    // Restoring the original file makes the token usable again, showing that the changed fields
    // alone were refused.
    softtoken::writeFileAtomic(file, original);
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = openSession(0, false);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
}

TEST_F(TokenTest, InjectedFaultsHitTheNamedCallsOnly) {
    // Set before start() calls C_Initialize. The checks below expect C_Sign to fail twice with
    // CKR_DEVICE_ERROR and then succeed, and the extended-info call to fail once with the vendor
    // code and then succeed.
    setenv("TV_SOFTTOKEN_FAULTS", "C_Sign:2:0x30,C_EX_GetTokenInfoExtended:1:0x80000001", 1);
    start();
    const CK_SESSION_HANDLE s = openSession(0, true);
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    gostKeyPair(s, pub, priv);
    EXPECT_EQ(signOnce(s, priv), CKR_DEVICE_ERROR);
    // The faulted call never reached the token: the operation is still open.
    CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
    // The failed C_Sign left the signing operation open, so a new C_SignInit is refused as active.
    EXPECT_EQ(m_f->C_SignInit(s, &mech, priv), CKR_OPERATION_ACTIVE);
    unsigned char hash[32] = {9};
    unsigned char sig[64];
    CK_ULONG len = sizeof sig;
    // The second injected failure hits this call, and the third C_Sign on the same open operation
    // succeeds.
    EXPECT_EQ(m_f->C_Sign(s, hash, sizeof hash, sig, &len), CKR_DEVICE_ERROR);
    EXPECT_EQ(m_f->C_Sign(s, hash, sizeof hash, sig, &len), CKR_OK);
    TV_TOKEN_INFO_EXTENDED info;
    std::memset(&info, 0, sizeof info);
    info.ulSizeofThis = sizeof info;
    EXPECT_EQ(m_ex->C_EX_GetTokenInfoExtended(0, &info), CKR_TV_VENDOR_80000001);
    EXPECT_EQ(m_ex->C_EX_GetTokenInfoExtended(0, &info), CKR_OK);
}

TEST_F(TokenTest, MalformedDeriveBlocksAreRefused) {
    start();
    const CK_SESSION_HANDLE s = openSession(0, true);
    const Bytes params = oidDer("1.2.643.2.2.35.1");
    const Bytes hash = oidDer("1.2.643.7.1.1.2.2");
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[] = {
        {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(params.data()), params.size()},
        {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(hash.data()), hash.size()}};
    // The private key must allow derivation, or every case would fail for that reason rather than
    // for its block.
    CK_ATTRIBUTE privT[] = {{CKA_DERIVE, &yes, 1}};
    CK_MECHANISM gen{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    ASSERT_EQ(m_f->C_GenerateKeyPair(s, &gen, pubT, 2, privT, 1, &pub, &priv), CKR_OK);
    // The pair's own public value is used as the peer, giving a point known to lie on the curve.
    const Bytes peer = attribute(s, pub, CKA_VALUE);  // a valid point of the curve
    const Bytes ukm(8, 1);
    // The good block holds a 64-byte public value and an 8-byte UKM with CKD_TV_VKO. The cases
    // below change its kdf at offset 0, public length at 4, public value from 8 and UKM length at
    // 8 + 64.
    Bytes good(TV_GOST12_DERIVE_PARAM_LEN(64, 8));
    tv_gost12_derive_param_build(good.data(), CKD_TV_VKO, peer.data(), 64, ukm.data(), 8);
    struct Case {
        const char* what;
        Bytes block;
    };
    Bytes hugePub = good;
    // A public length of 0xFFFFFFF0 points far past the block's end.
    tv_put_le32(hugePub.data() + 4, 0xFFFFFFF0u);
    Bytes longUkm = good;
    // A UKM length of 9 when only 8 bytes follow.
    tv_put_le32(longUkm.data() + 8 + 64, 9);
    Bytes shortPub(TV_GOST12_DERIVE_PARAM_LEN(32, 8));
    // A well-formed block, but the public value is 32 bytes, not 64.
    tv_gost12_derive_param_build(shortPub.data(), CKD_TV_VKO, peer.data(), 32, ukm.data(), 8);
    Bytes badKdf = good;
    tv_put_le32(badKdf.data(), 7);
    Bytes offCurve = good;
    // Flipping one bit of the public value puts the point off the curve.
    offCurve[8] ^= 1;
    const Case cases[] = {{"too short", Bytes(good.begin(), good.begin() + 10)},
                          {"public length past the end", hugePub},
                          {"UKM length past the end", longUkm},
                          {"public value of the wrong size", shortPub},
                          {"unknown kdf", badKdf},
                          {"point not on the curve", offCurve}};
    CK_OBJECT_HANDLE key = 0;
    for (const Case& c : cases) {
        // The block is copied because CK_MECHANISM's pParameter is not const.
        Bytes block = c.block;
        CK_MECHANISM mech{CKM_TV_GOSTR3410_12_DERIVE, block.data(), block.size()};
        EXPECT_EQ(m_f->C_DeriveKey(s, &mech, priv, nullptr, 0, &key), CKR_MECHANISM_PARAM_INVALID)
            << c.what;
    }
    CK_MECHANISM ok{CKM_TV_GOSTR3410_12_DERIVE, good.data(), good.size()};
    // The unchanged block still derives, so the cases fail only on what they change.
    EXPECT_EQ(m_f->C_DeriveKey(s, &ok, priv, nullptr, 0, &key), CKR_OK);
}

TEST_F(TokenTest, SlotEventsFromAnotherProcess) {
    // Slot 1 holds the only token, which the count check below confirms.
    makeToken(1, "moving");
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 99;
    // With CKF_DONT_BLOCK and nothing changed, the call returns CKR_NO_EVENT.
    EXPECT_EQ(m_f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    CK_ULONG count = 0;
    ASSERT_EQ(m_f->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);

    CK_TOKEN_INFO info;
    ASSERT_EQ(m_f->C_GetTokenInfo(1, &info), CKR_OK);
    // The serial is kept at its fixed 16 bytes, so it can be compared after the token is inserted
    // into another slot.
    const std::string serial(reinterpret_cast<char*>(info.serialNumber), 16);
    const CK_SESSION_HANDLE s = openSession(1, true);

    // util removes the token from another process while this thread blocks in C_WaitForSlotEvent
    // with flags 0.
    std::thread remover([this] { EXPECT_EQ(util("remove --slot 1"), 0); });
    EXPECT_EQ(m_f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    remover.join();
    EXPECT_EQ(slot, 1u);
    // Removal takes the token and its open session with it.
    EXPECT_EQ(m_f->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_INFO sinfo;
    EXPECT_EQ(m_f->C_GetSessionInfo(s, &sinfo), CKR_SESSION_HANDLE_INVALID);

    // Inserting into slot 3 with the same serial produces one event. The second poll finds it
    // already consumed.
    ASSERT_EQ(util("insert --slot 3 --serial " + serial), 0);
    EXPECT_EQ(m_f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 3u);
    EXPECT_EQ(m_f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    ASSERT_EQ(m_f->C_GetTokenInfo(3, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), serial);
}

TEST_F(TokenTest, FinalizeReleasesABlockedWait) {
    start();
    std::atomic<CK_RV> waited{CKR_OK};
    // The waiter may block before C_Finalize or call after it; either way it must return
    // CKR_CRYPTOKI_NOT_INITIALIZED.
    std::thread waiter([&] {
        CK_SLOT_ID slot = 0;
        waited = m_f->C_WaitForSlotEvent(0, &slot, nullptr);
    });
    ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
    waiter.join();
    EXPECT_EQ(waited.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
    // After a finalise the module initialises again. A second C_Initialize, even with arguments,
    // is refused as already initialised.
    EXPECT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    EXPECT_EQ(m_f->C_Initialize(&args), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

TEST_F(TokenTest, SessionsOnSeveralThreadsSignTogether) {
    start();
    const CK_SESSION_HANDLE s = openSession(0, true);
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    // The key pair is made in the logged-in session, and each thread then uses its private handle
    // from a session of its own.
    gostKeyPair(s, pub, priv);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads sign five times each, 20 signatures in all. Any failure is counted atomically
    // instead of asserted inside a thread.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            const CK_SESSION_HANDLE mine = openSession(0, false);
            for (int i = 0; i < 5; ++i) {
                if (signOnce(mine, priv) != CKR_OK) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace softtoken_test
