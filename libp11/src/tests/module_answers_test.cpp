// A module that answers a length or count it cannot mean: more than the caller's buffer (having
// written only what fits), a list that grew between its two calls, a count whose list would not
// fit in memory, or an output of another size than the mechanism fixes. Each call of the library
// that takes such an answer refuses it instead of reading or writing past a buffer (which ASan
// shows in the sanitizer tree) or handing on bytes the module never wrote; the same call answered
// soundly succeeds.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "libp11-int.h"
#include "stand-in-module.h"
#include "tv/pkcs11_function_list.h"
#include "support/openssl_setup.h"

namespace {

using Answer = StandInModule::Answer;
using Bytes = StandInModule::Bytes;

int lastReason() {
    const unsigned long code = ERR_peek_last_error();
    // Gives -1 when the newest error belongs to another library, including when the queue is
    // empty.
    return ERR_GET_LIB(code) == ERR_libp11_lib() ? ERR_GET_REASON(code) : -1;
}

// The texts the errors on the queue carry, the queue emptied.
std::string errorTexts() {
    std::string texts;
    const char* data = nullptr;
    int flags = 0;
    // ERR_get_error_all takes each error off the queue. Only entries that carry a text string add
    // a line.
    while (ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags) != 0) {
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr) {
            texts += std::string(data) + "\n";
        }
    }
    return texts;
}

// One length or count the module reports in place of the sound one, as a function of the room
// the caller gave and the sound length. A query is a call without buffer (room 0).
struct Lie {
    Answer where;
    CK_ULONG what;  // attribute type or mechanism; 0 for any
    // When true, the lie applies only to calls with room 0, that is queries. When false, it
    // applies only to calls that pass a buffer.
    bool onQuery;
    std::function<CK_ULONG(CK_ULONG room, CK_ULONG sound)> length;
};

Lie more(Answer where, CK_ULONG what, CK_ULONG extra) {
    // For example, a room of 1 with an extra of 2 answers 3; that is the slot-list case in
    // ListsThatGrowOrCannotFitAreRefused.
    return {where, what, false, [extra](CK_ULONG room, CK_ULONG) { return room + extra; }};
}
Lie exactly(Answer where, CK_ULONG what, CK_ULONG length) {
    return {where, what, false, [length](CK_ULONG, CK_ULONG) { return length; }};
}
Lie shorter(Answer where, CK_ULONG what, CK_ULONG less) {
    // For example, a sound 256-byte RSA signature with less 1 is answered as 255.
    return {where, what, false, [less](CK_ULONG, CK_ULONG sound) { return sound - less; }};
}
Lie queried(Answer where, CK_ULONG count) {
    return {where, 0, true, [count](CK_ULONG, CK_ULONG) { return count; }};
}

// Answers CKR_OK with the lie's length where the sound module answered CKR_OK; with
// m_endlessSearch, every search finds its first object again and again; with m_rsa, those sizes
// and flags for RSA.
class LyingModule : public StandInModule {
public:
    std::optional<Lie> m_lie;
    bool m_endlessSearch = false;
    std::optional<CK_MECHANISM_INFO> m_rsa;
    bool m_zeroSignatures = false;

    void made(Answer where, Bytes& output) override {
        // The output is zeroed only for signatures while m_zeroSignatures is set; its length stays
        // the sound one.
        if (where == Answer::Signature && m_zeroSignatures) {
            std::fill(output.begin(), output.end(), 0);
        }
    }

    CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                           CK_MECHANISM_INFO_PTR info) override {
        const CK_RV rv = StandInModule::getMechanismInfo(slot, type, info);
        // The RSA_PKCS info is replaced only when the base call succeeded and m_rsa is set.
        if (rv == CKR_OK && type == CKM_RSA_PKCS && m_rsa) {
            *info = *m_rsa;
        }
        return rv;
    }

    CK_RV findObjects(CK_OBJECT_HANDLE_PTR objects, CK_ULONG most, CK_ULONG_PTR found) override {
        const CK_RV rv = StandInModule::findObjects(objects, most, found);
        // A search that found something records its first handle. Once an endless search has run
        // dry it is handed that handle again, so it never ends.
        if (rv == CKR_OK && m_endlessSearch && most > 0 && *found == 0) {
            objects[0] = m_first;
            *found = 1;
        } else if (rv == CKR_OK && *found > 0) {
            m_first = objects[0];
        }
        return rv;
    }

    CK_RV answer(Answer where, CK_ULONG what, CK_ULONG room, CK_ULONG& length, CK_RV rv) override {
        // The sound answer passes through unless a lie is set, the module answered CKR_OK, the
        // place matches, the type matches (or the lie's what is 0) and the call's query-ness
        // matches onQuery.
        if (!m_lie || rv != CKR_OK || where != m_lie->where ||
            (m_lie->what != 0 && what != m_lie->what) || (room == 0) != m_lie->onQuery) {
            return rv;
        }
        length = m_lie->length(room, length);
        return CKR_OK;
    }

private:
    CK_OBJECT_HANDLE m_first = 1;
};

PKCS11_KEY* privateKey(PKCS11_TOKEN* token, CK_KEY_TYPE type) {
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    if (PKCS11_enum_keys(token, &keys, &count) != 0) {
        return nullptr;
    }
    for (unsigned int i = 0; i < count; ++i) {
        // Matching is by kind only. Asking for CKK_RSA gives the first RSA key; any other type
        // gives the first key that is not RSA.
        if ((PRIVKEY(&keys[i])->kind == PKCS11_KIND_RSA) == (type == CKK_RSA)) {
            return &keys[i];
        }
    }
    return nullptr;
}

RSA* tokenRsa(PKCS11_TOKEN* token) {
    PKCS11_KEY* key = privateKey(token, CKK_RSA);
    EVP_PKEY* pkey = key != nullptr ? PKCS11_get_private_key(key) : nullptr;
    // The RSA comes from EVP_PKEY_get0_RSA, so no reference is taken; the const is dropped so the
    // RSA calls can take it.
    return pkey != nullptr ? const_cast<RSA*>(EVP_PKEY_get0_RSA(pkey)) : nullptr;
}

CK_OBJECT_HANDLE secretKey(PKCS11_TOKEN* token) {
    CK_OBJECT_HANDLE handles[2] = {};
    CK_ULONG found = 0;
    // Up to two handles are asked for, so a second match shows. The result is valid only when
    // exactly one key is found.
    return PKCS11_find_secret_key_by_label(token, "secret", 6, handles, &found, 2) == 0 &&
                   found == 1
               ? handles[0]
               : CK_INVALID_HANDLE;
}

}  // namespace

class ModuleAnswersTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(coretest::prepareOpenssl());  // GOST keys need the engine's methods
        // The sample objects are added before the context is made, so the first slot listing
        // already sees them.
        m_module.addSampleObjects();
        m_ctx = m_module.newContext();
        ASSERT_NE(m_ctx, nullptr);
    }
    void TearDown() override {
        releaseSlots();
        PKCS11_CTX_free(m_ctx);
    }
    void releaseSlots() {
        PKCS11_release_all_slots(m_ctx, m_slots, m_count);
        m_slots = nullptr;
        m_count = 0;
    }
    bool listSlots() {
        releaseSlots();
        // Succeeds only with exactly one slot that has a token, which is what the sample module
        // offers.
        return PKCS11_enum_slots(m_ctx, &m_slots, &m_count) == 0 && m_count == 1 &&
               m_slots[0].token != nullptr;
    }
    PKCS11_TOKEN* openToken() {
        if (!listSlots() || PKCS11_open_session(&m_slots[0]) != 0) {
            return nullptr;
        }
        return m_slots[0].token;
    }

    // The library's call, with arm() called between what it needs first and the call itself;
    // true when the call succeeded.
    using Run = std::function<bool(ModuleAnswersTest&, const std::function<void()>& arm)>;
    struct Case {
        const char* what;
        Lie lie;
        Run run;
        int reason = 0;               // the library's reason for the refusal, 0 when any will do
        const char* words = nullptr;  // what the refusal says after the module's name
    };

    void check(const Case& c) {
        SCOPED_TRACE(c.what);
        m_module.m_lie.reset();
        // The sound run must succeed first, so the refusal in the second run can come only from
        // the lie.
        EXPECT_TRUE(c.run(*this, [] {})) << "answered soundly";
        releaseSlots();
        ERR_clear_error();
        // Between the runs the slots are released and the error queue cleared. The second run sets
        // the lie through arm, so what the call needs first is answered soundly.
        EXPECT_FALSE(c.run(*this, [&] { m_module.m_lie = c.lie; })) << "answered with the lie";
        if (c.reason != 0) {
            EXPECT_EQ(lastReason(), c.reason);
        }
        if (c.words != nullptr) {
            EXPECT_THAT(errorTexts(), ::testing::HasSubstr(moduleWords(c.words)));
        }
        m_module.m_lie.reset();
        releaseSlots();
    }

    // How every program names this module's misbehaviour: the module is this program.
    static std::string moduleWords(const std::string& what) {
        return tv::p11::moduleFault(tv::p11::moduleFile(reinterpret_cast<const void*>(&errorTexts)),
                                    what);
    }

    LyingModule m_module;
    PKCS11_CTX* m_ctx = nullptr;
    PKCS11_SLOT* m_slots = nullptr;
    unsigned int m_count = 0;
};

namespace {

// Calls whose first answer comes before anything else is set up.
ModuleAnswersTest::Run onSlots(std::function<bool(ModuleAnswersTest&)> call) {
    return [call](ModuleAnswersTest& t, const std::function<void()>& arm) {
        // arm runs before the call, so the lie covers the whole call, slot listing included.
        arm();
        return call(t);
    };
}

// Calls on the open token.
ModuleAnswersTest::Run onToken(
    std::function<bool(PKCS11_TOKEN*, const std::function<void()>&)> call) {
    return [call](ModuleAnswersTest& t, const std::function<void()>& arm) {
        // The token is opened before the call runs, so opening it is always answered soundly; the
        // lie starts only where call invokes arm.
        PKCS11_TOKEN* token = t.openToken();
        return token != nullptr && call(token, arm);
    };
}

bool enumeratesDataObjects(PKCS11_TOKEN* token, const std::function<void()>& arm) {
    arm();
    PKCS11_DATA_OBJECT* objects = nullptr;
    unsigned int count = 0;
    return PKCS11_enum_data_objects(token, &objects, &count) == 0 && count == 1;
}

bool readsDataObject(PKCS11_TOKEN* token, const std::function<void()>& arm) {
    arm();
    char name[] = "notes";
    // The object is named "notes", 5 characters long. OPENSSL_clear_free also runs when the read
    // failed and value is still null.
    PKCS11_DATA_OBJECT object{name, 5, nullptr, 0, 0};
    const bool read = PKCS11_read_data_object(token, &object) == 0;
    OPENSSL_clear_free(object.value, object.value_len);
    return read;
}

bool enumeratesKeys(PKCS11_TOKEN* token, const std::function<void()>& arm) {
    arm();
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    // The sample token holds two keys, one RSA and one GOST.
    return PKCS11_enum_keys(token, &keys, &count) == 0 && count == 2;
}

std::function<bool(PKCS11_TOKEN*, const std::function<void()>&)> readsPublicKey(CK_KEY_TYPE type) {
    return [type](PKCS11_TOKEN* token, const std::function<void()>& arm) {
        // The key is found before arm, so enumerating the keys is not lied to; only the public key
        // read is.
        PKCS11_KEY* key = privateKey(token, type);
        arm();
        return key != nullptr && PKCS11_get_public_key(key) != nullptr;
    };
}

bool enumeratesCertificates(PKCS11_TOKEN* token, const std::function<void()>& arm) {
    arm();
    PKCS11_CERT* certs = nullptr;
    unsigned int count = 0;
    return PKCS11_enum_certs(token, &certs, &count) == 0 && count == 1;
}

bool readsMechanisms(ModuleAnswersTest& t) {
    if (!t.listSlots()) {
        return false;
    }
    PKCS11_mechanisms_st mechanisms{};
    return PKCS11_get_mechanisms(&t.m_slots[0], &mechanisms) == 0 && mechanisms.signSupported != 0;
}

bool readsHardwareFeatures(ModuleAnswersTest& t, const std::function<void()>& arm) {
    if (!t.listSlots() || PKCS11_open_session(&t.m_slots[0]) != 0) {
        return false;
    }
    arm();
    PKCS11_hw_feature_info info{};
    // strnlen stops at 128 bytes because the name field need not be terminated.
    return PKCS11_get_hw_feature_info(&t.m_slots[0], &info) == 0 && info.tlsProfile == 1 &&
           std::string(info.vendorModelName, strnlen(info.vendorModelName, 128)) == "stand-in";
}

bool readsJournal(ModuleAnswersTest& t) {
    if (!t.listSlots()) {
        return false;
    }
    size_t size = 0;
    // First a size query with no buffer, then a fetch into a buffer of that size. The bytes are
    // then compared with the module's journal.
    if (PKCS11_get_journal(&t.m_slots[0], nullptr, &size) != 0) {
        return false;
    }
    Bytes journal(size);
    return PKCS11_get_journal(&t.m_slots[0], journal.data(), &size) == 0 &&
           Bytes(journal.begin(), journal.begin() + static_cast<long>(size)) ==
               StandInModule::journal();
}

bool agreesKey(PKCS11_TOKEN* token, const std::function<void()>& arm) {
    PKCS11_KEY* key = privateKey(token, CKK_TV_GOSTR3410_512);
    const Bytes peer(128, 0x11);
    const Bytes ukm(8, 0x22);
    Bytes out(32, 0);
    size_t length = out.size();
    arm();
    // Success needs 32 bytes of output that are not all zero, from a 128-byte peer value and an
    // 8-byte ukm.
    return key != nullptr &&
           PKCS11_VKO_compute_key(peer.data(), peer.size(), ukm.data(), ukm.size(), out.data(),
                                  &length, key, 4) == 0 &&
           length == 32 && out != Bytes(32, 0);
}

std::function<bool(PKCS11_TOKEN*, const std::function<void()>&)> digests(int hashType) {
    return [hashType](PKCS11_TOKEN* token, const std::function<void()>& arm) {
        const Bytes data(100, 0x33);
        Bytes out(64, 0);
        size_t length = out.size();
        if (PKCS11_digest_init(token, hashType, 1) != 0 ||
            PKCS11_digest_update(token, data.data(), data.size()) != 0) {
            return false;
        }
        // Only digest_final runs after arm; init and update are answered soundly.
        arm();
        return PKCS11_digest_final(token, out.data(), &length) == 0;
    };
}

bool signsGost(PKCS11_TOKEN* token, const std::function<void()>& arm) {
    PKCS11_KEY* key = privateKey(token, CKK_TV_GOSTR3410_512);
    const Bytes hash(64, 0x44);
    Bytes signature(128, 0);
    size_t length = signature.size();
    arm();
    return key != nullptr &&
           PKCS11_gost_sign(hash.data(), hash.size(), signature.data(), &length, key, 4) == 0 &&
           length == 128;
}

bool signsRsa(PKCS11_TOKEN* token, const std::function<void()>& arm) {
    PKCS11_KEY* key = privateKey(token, CKK_RSA);
    const Bytes digest(32, 0x55);
    Bytes signature(256, 0);
    unsigned int length = 0;
    arm();
    // Unlike the other calls here, success is 1, not 0.
    return key != nullptr && PKCS11_rsa_sign(NID_sha256, digest.data(), digest.size(),
                                             signature.data(), &length, key) == 1;
}

bool encryptsRsaPrivately(PKCS11_TOKEN* token, const std::function<void()>& arm) {
    RSA* rsa = tokenRsa(token);
    const Bytes from(36, 0x66);
    Bytes to(256, 0);
    arm();
    // Success is the 256-byte output length, for a 36-byte input.
    return rsa != nullptr && PKCS11_private_encrypt(static_cast<int>(from.size()), from.data(),
                                                    to.data(), rsa, RSA_PKCS1_PADDING) == 256;
}

bool decryptsRsa(PKCS11_TOKEN* token, const std::function<void()>& arm) {
    RSA* rsa = tokenRsa(token);
    const Bytes from(256, 0x77);
    Bytes to(256, 0);
    arm();
    // Success is 32 plaintext bytes out of the 256-byte input.
    return rsa != nullptr && PKCS11_rsa_decrypt(static_cast<int>(from.size()), from.data(),
                                                to.data(), rsa, RSA_PKCS1_PADDING) == 32;
}

std::function<bool(PKCS11_TOKEN*, const std::function<void()>&)> cryptsSymmetric(bool encrypt) {
    return [encrypt](PKCS11_TOKEN* token, const std::function<void()>& arm) {
        const CK_OBJECT_HANDLE key = secretKey(token);
        const Bytes in(40, 0x88);
        const Bytes iv(8, 0x99);
        Bytes out(64, 0);
        size_t length = out.size();
        arm();
        const auto crypt = encrypt ? PKCS11_symmetric_encrypt : PKCS11_symmetric_decrypt;
        // Success needs a single secret key and an output exactly as long as the 40-byte input.
        return key != CK_INVALID_HANDLE &&
               crypt(token, key, in.data(), in.size(), out.data(), &length, iv.data(), iv.size()) ==
                   0 &&
               length == in.size();
    };
}

bool findsSecretKey(PKCS11_TOKEN* token, const std::function<void()>& arm) {
    arm();
    return secretKey(token) != CK_INVALID_HANDLE;
}

bool readsPublicValue(PKCS11_TOKEN* token, const std::function<void()>& arm) {
    PKCS11_KEY* key = privateKey(token, CKK_TV_GOSTR3410_512);
    Bytes value(128, 0);
    arm();
    // Success is 1, with the value read into a 128-byte buffer.
    return key != nullptr && PKCS11_get_public_key_value(key, value.data(), value.size()) == 1;
}

constexpr CK_ULONG kOverflowingCount = (CK_ULONG{1} << 61) + 2;  // times 8 wraps to 16

}  // namespace

TEST_F(ModuleAnswersTest, AttributeLongerThanTheBufferIsRefused) {
    // Each lie answers CKR_OK with an attribute length past the buffer, or with
    // CK_UNAVAILABLE_INFORMATION. None sets a reason, so any refusal passes.
    const Case cases[] = {
        {"data object label (size query said 5)", more(Answer::AttributeValue, CKA_LABEL, 35),
         onToken(enumeratesDataObjects)},
        {"data object value", more(Answer::AttributeValue, CKA_VALUE, 27),
         onToken(readsDataObject)},
        {"key id", exactly(Answer::AttributeValue, CKA_ID, 150), onToken(enumeratesKeys)},
        {"GOST public value past value[128]", exactly(Answer::AttributeValue, CKA_VALUE, 171),
         onToken(readsPublicKey(CKK_TV_GOSTR3410_512))},
        {"RSA modulus past its 1024-byte buffer",
         exactly(Answer::AttributeValue, CKA_MODULUS, 1500), onToken(readsPublicKey(CKK_RSA))},
        {"certificate value", exactly(Answer::AttributeValue, CKA_VALUE, 4000),
         onToken(enumeratesCertificates)},
        {"length unavailable with CKR_OK",
         exactly(Answer::AttributeValue, CKA_ID, CK_UNAVAILABLE_INFORMATION),
         onToken(enumeratesKeys)},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST_F(ModuleAnswersTest, ListsThatGrowOrCannotFitAreRefused) {
    // A grown list is refused with CKR_BUFFER_TOO_SMALL and a count that wraps the allocation with
    // CKR_DEVICE_ERROR. For the slot list, the fetch with room 1 is answered 3 with CKR_OK, so
    // enum_slots' checkAnswered refuses it rather than retrying.
    const Case cases[] = {
        {"slot list grown by 2", more(Answer::SlotList, 0, 2),
         onSlots([](ModuleAnswersTest& t) { return t.listSlots(); }),
         static_cast<int>(CKR_BUFFER_TOO_SMALL), "C_GetSlotList answered 3 for a room of 1"},
        {"mechanism list grown by 5", more(Answer::MechanismList, 0, 5), onSlots(readsMechanisms),
         static_cast<int>(CKR_BUFFER_TOO_SMALL)},
        {"mechanism count whose list wraps the allocation",
         queried(Answer::MechanismList, kOverflowingCount), onSlots(readsMechanisms),
         static_cast<int>(CKR_DEVICE_ERROR)},
        {"profile list grown by 1", more(Answer::ProfileList, 0, 1),
         onSlots([](ModuleAnswersTest& t) { return t.listSlots(); }),
         static_cast<int>(CKR_BUFFER_TOO_SMALL)},
        {"profile count whose list wraps the allocation",
         queried(Answer::ProfileList, kOverflowingCount),
         onSlots([](ModuleAnswersTest& t) { return t.listSlots(); }),
         static_cast<int>(CKR_DEVICE_ERROR)},
        {"more objects found than asked for", more(Answer::FoundObjects, 0, 1),
         onToken(enumeratesKeys), static_cast<int>(CKR_BUFFER_TOO_SMALL)},
        {"more secret keys found than asked for", more(Answer::FoundObjects, 0, 3),
         onToken(findsSecretKey), static_cast<int>(CKR_BUFFER_TOO_SMALL)},
        {"journal longer than its size", more(Answer::Journal, 0, 100), onSlots(readsJournal),
         static_cast<int>(CKR_BUFFER_TOO_SMALL)},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST_F(ModuleAnswersTest, HardwareFeaturesOfAnotherWidthAreRefused) {
    // A field longer than its buffer gives CKR_BUFFER_TOO_SMALL; a fixed-width word answered with
    // another width gives CKR_DEVICE_ERROR.
    const Case cases[] = {
        {"vendor model name past its 128 bytes",
         exactly(Answer::AttributeValue, CKA_TV_HW_VENDOR_MODEL_NAME, 4000), readsHardwareFeatures,
         static_cast<int>(CKR_BUFFER_TOO_SMALL)},
        {"interface word of 3 bytes", exactly(Answer::AttributeValue, CKA_TV_HW_INTERFACES, 3),
         readsHardwareFeatures, static_cast<int>(CKR_DEVICE_ERROR)},
        {"TLS profile flag past its byte",
         exactly(Answer::AttributeValue, CKA_TV_HW_TLS_PROFILE, 2), readsHardwareFeatures,
         static_cast<int>(CKR_BUFFER_TOO_SMALL)},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST_F(ModuleAnswersTest, OutputsPastTheBufferOrOfAnotherSizeAreRefused) {
    // An output past its buffer gives CKR_BUFFER_TOO_SMALL, and a size other than the one the
    // mechanism fixes gives CKR_DEVICE_ERROR. The RSA cases that are short of the modulus accept
    // any refusal.
    const Case cases[] = {
        {"VKO key without length", exactly(Answer::AttributeValue, CKA_VALUE, 0),
         onToken(agreesKey), static_cast<int>(CKR_DEVICE_ERROR)},
        {"VKO key of 5 bytes", exactly(Answer::AttributeValue, CKA_VALUE, 5), onToken(agreesKey),
         static_cast<int>(CKR_DEVICE_ERROR)},
        {"VKO key past its buffer", exactly(Answer::AttributeValue, CKA_VALUE, 4000),
         onToken(agreesKey), static_cast<int>(CKR_BUFFER_TOO_SMALL)},
        {"digest of 3 bytes", exactly(Answer::Digest, CKM_TV_GOSTR3411_12_256, 3),
         onToken(digests(2)), static_cast<int>(CKR_DEVICE_ERROR)},
        {"SHA-256 digest of 33 bytes", exactly(Answer::Digest, CKM_SHA256, 33),
         onToken(digests(32)), static_cast<int>(CKR_DEVICE_ERROR)},
        {"digest past its buffer", exactly(Answer::Digest, 0, 4000), onToken(digests(4)),
         static_cast<int>(CKR_BUFFER_TOO_SMALL)},
        {"GOST signature of 3 bytes", exactly(Answer::Signature, 0, 3), onToken(signsGost),
         static_cast<int>(CKR_DEVICE_ERROR)},
        {"GOST signature past its buffer", exactly(Answer::Signature, 0, 4000), onToken(signsGost),
         static_cast<int>(CKR_BUFFER_TOO_SMALL)},
        {"RSA signature short of the modulus", shorter(Answer::Signature, 0, 1), onToken(signsRsa)},
        {"RSA private encryption short of the modulus", shorter(Answer::Signature, 0, 1),
         onToken(encryptsRsaPrivately)},
        {"RSA decryption past its buffer", exactly(Answer::Decrypted, 0, 4000),
         onToken(decryptsRsa), static_cast<int>(CKR_BUFFER_TOO_SMALL)},
        {"GOST 28147 encryption longer than its input", more(Answer::Encrypted, 0, 1),
         onToken(cryptsSymmetric(true)), static_cast<int>(CKR_BUFFER_TOO_SMALL)},
        {"GOST 28147 decryption shorter than its input", shorter(Answer::Decrypted, 0, 8),
         onToken(cryptsSymmetric(false)), static_cast<int>(CKR_DEVICE_ERROR)},
        {"GOST public value of 5 bytes", exactly(Answer::AttributeValue, CKA_VALUE, 5),
         onToken(readsPublicValue), static_cast<int>(CKR_DEVICE_ERROR)},
        {"GOST public key of 5 bytes", exactly(Answer::AttributeValue, CKA_VALUE, 5),
         onToken(readsPublicKey(CKK_TV_GOSTR3410_512)), static_cast<int>(CKR_DEVICE_ERROR)},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST_F(ModuleAnswersTest, CountsAndLengthsPastTheirBoundAreRefusedBeforeAnythingIsAllocated) {
    // Each length would be allocated as it was announced: 4 GiB and more.
    constexpr CK_ULONG kHuge = (CK_ULONG{1} << 32) + 1;
    // These lies apply to the size query only, so the huge length is announced before any
    // allocation is made for it.
    const Lie hugeId{Answer::AttributeValue, CKA_ID, true,
                     [](CK_ULONG, CK_ULONG) { return kHuge; }};
    const Lie hugeValue{Answer::AttributeValue, CKA_VALUE, true,
                        [](CK_ULONG, CK_ULONG) { return kHuge; }};
    const Case cases[] = {
        {"slot count of (CK_ULONG)-2", queried(Answer::SlotList, static_cast<CK_ULONG>(-2)),
         onSlots([](ModuleAnswersTest& t) { return t.listSlots(); }),
         static_cast<int>(CKR_DEVICE_ERROR),
         "C_GetSlotList announced a slot count of 18446744073709551614, more than the 1024 "
         "taken"},
        {"mechanism count past its bound", queried(Answer::MechanismList, 5000),
         onSlots(readsMechanisms), static_cast<int>(CKR_DEVICE_ERROR),
         "C_GetMechanismList announced a mechanism count of 5000, more than the 4096 taken"},
        {"key id of 4 GiB", hugeId, onToken(enumeratesKeys), static_cast<int>(CKR_DEVICE_ERROR),
         "C_GetAttributeValue announced an id of 4294967297, more than the 1024 taken"},
        {"binary file of 4 GiB", hugeValue, onToken(readsDataObject), 0,
         "C_GetAttributeValue announced a value of 4294967297, more than the 1048576 taken"},
        {"journal of 4 GiB", queried(Answer::Journal, kHuge), onSlots(readsJournal),
         static_cast<int>(CKR_DEVICE_ERROR),
         "C_EX_GetJournal announced a journal of 4294967297, more than the 1048576 taken"},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST_F(ModuleAnswersTest, RsaKeySizesAreTheListedOnesInTheModulesRangeHoweverWide) {
    // The sign set's RSA bits: the mechanism's own and one per listed size (512 to 2048 in
    // steps of 256, and 4096) that the range holds in its steps of 256 bits.
    constexpr uint32_t kRsaBits = 0xFF08;
    constexpr CK_ULONG kMost = ~CK_ULONG{0};
    constexpr CK_FLAGS kSigns = CKF_SIGN | CKF_HW;
    // Ranges with a minimum above the maximum, or flags without CKF_SIGN, expect only 0x0008. So
    // does 1000..5000: stepping by 256 from 1000 reaches no listed size. Without CKF_HW the
    // hardware set is 0.
    const struct {
        CK_MECHANISM_INFO info;
        uint32_t supported;
        uint32_t hardware;
    } cases[] = {
        {{512, 2048, kSigns}, 0x7F08, 0x7F08},
        {{1024, 4096, kSigns}, 0xFC08, 0xFC08},
        {{1000, 5000, kSigns}, 0x0008, 0x0008},
        {{2048, 512, kSigns}, 0x0008, 0x0008},
        {{512, 2048, CKF_HW | CKF_DECRYPT}, 0x0008, 0x0008},
        {{512, 4096, CKF_SIGN}, 0xFF08, 0x0000},
        // Ranges no token has: each ends at once, none wraps past the largest size.
        {{0, kMost, kSigns}, 0xFF08, 0xFF08},
        {{kMost - 255, kMost, kSigns}, 0x0008, 0x0008},
        {{256, CK_ULONG{1} << 40, kSigns}, 0xFF08, 0xFF08},
        {{kMost, kMost, kSigns}, 0x0008, 0x0008},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.info.ulMinKeySize) + ".." +
                     std::to_string(c.info.ulMaxKeySize));
        // Each case replaces the RSA mechanism info and lists the slots again before reading the
        // mechanisms.
        m_module.m_rsa = c.info;
        ASSERT_TRUE(listSlots());
        PKCS11_mechanisms_st mechanisms{};
        ASSERT_EQ(PKCS11_get_mechanisms(&m_slots[0], &mechanisms), 0);
        EXPECT_EQ(mechanisms.signSupported & kRsaBits, c.supported);
        EXPECT_EQ(mechanisms.signHardware & kRsaBits, c.hardware);
    }
}

TEST_F(ModuleAnswersTest, AGostSignatureOfZerosIsRefused) {
    // r = s = 0, of the right size, answered CKR_OK: no signature by definition.
    PKCS11_TOKEN* token = openToken();
    ASSERT_NE(token, nullptr);
    ERR_clear_error();
    // The signature keeps its right size but is filled with zeros. The flag is cleared afterwards
    // to show the same call succeeds.
    m_module.m_zeroSignatures = true;
    EXPECT_FALSE(signsGost(token, [] {}));
    EXPECT_EQ(lastReason(), static_cast<int>(CKR_DEVICE_ERROR));
    EXPECT_THAT(errorTexts(), ::testing::HasSubstr(
                                  moduleWords("C_Sign answered a signature whose r or s is zero")));
    m_module.m_zeroSignatures = false;
    EXPECT_TRUE(signsGost(token, [] {}));
}

TEST_F(ModuleAnswersTest, ASearchWithoutEndIsRefused) {
    // The key search finds its first key again and again: refused past the most objects a
    // search takes, instead of keeping the caller.
    PKCS11_TOKEN* token = openToken();
    ASSERT_NE(token, nullptr);
    ERR_clear_error();
    // The search keeps returning the first key it found. After the flag is cleared, enumeration
    // succeeds again.
    m_module.m_endlessSearch = true;
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    EXPECT_NE(PKCS11_enum_keys(token, &keys, &count), 0);
    EXPECT_EQ(lastReason(), static_cast<int>(CKR_DEVICE_ERROR));
    EXPECT_THAT(errorTexts(), ::testing::HasSubstr(moduleWords(
                                  "C_FindObjects found more than 4096 objects without an end")));
    m_module.m_endlessSearch = false;
    EXPECT_EQ(PKCS11_enum_keys(token, &keys, &count), 0);
}

TEST_F(ModuleAnswersTest, ListsTheModuleEmptiesAfterLoadingAreNotCalledThrough) {
    // The library calls its copy of the lists as they were checked.
    m_module.emptyEntry(TV_P11_STANDARD(C_GetSlotList), false);
    m_module.emptyEntry(TV_P11_VENDOR(C_EX_ProfileControl), true);
    EXPECT_TRUE(listSlots());  // the slot's token asks for its TLS profile to be selected
}

TEST_F(ModuleAnswersTest, ListsWithoutAnEntryTheLibraryCallsAreRefusedWhenLoaded) {
    const CK_FUNCTION_LIST standard = *m_module.functionList();
    const TV_FUNCTION_LIST_EXTENDED vendor = *m_module.extendedList();
    const struct {
        tv::p11::Entry entry;
        bool vendor;
    } cases[] = {
        {TV_P11_STANDARD(C_Sign), false},
        {TV_P11_STANDARD(C_FindObjects), false},
        {TV_P11_STANDARD(C_GetAttributeValue), false},
        {TV_P11_VENDOR(C_EX_GetJournal), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.name);
        // Only one entry is missing at a time: both lists are restored after each case.
        m_module.emptyEntry(c.entry, c.vendor);
        ERR_clear_error();
        EXPECT_EQ(m_module.newContext(), nullptr);
        EXPECT_EQ(lastReason(), P11_R_LOAD_MODULE_ERROR);
        EXPECT_THAT(errorTexts(), ::testing::HasSubstr(moduleWords(
                                      std::string("its function list has no ") + c.entry.name)));
        *m_module.functionList() = standard;
        *m_module.extendedList() = vendor;
    }
    // No list at all: named by the file its loader was given.
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    ASSERT_NE(ctx, nullptr);
    // With no function list at all, the error text names the path the loader was given.
    EXPECT_NE(pkcs11_bind_module(ctx, nullptr, m_module.extendedList(), "/opt/vendor/module.so"),
              0);
    EXPECT_THAT(errorTexts(), ::testing::HasSubstr("PKCS#11 module /opt/vendor/module.so: "
                                                   "C_GetFunctionList answered CKR_OK with no "
                                                   "function list"));
    PKCS11_CTX_free(ctx);
}
