// Every way a client writes an object (C_CreateObject, C_SetAttributeValue, C_CopyObject,
// C_GenerateKey, C_GenerateKeyPair, C_UnwrapKey, C_DeriveKey), with every attribute type the token
// knows and some it does not, each with values of 0, 1, 2, 4 and 8 bytes (and a date's eight
// digits), objects of every class among them: each answer is a refusal that wrote nothing, or an
// object that a fresh process reads back whole. One fresh process reads back every object made,
// each named by the write that made it.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include "failing_storage.h"
#include "file_util.h"
#include "object_file.h"
#include "p11_client.h"
#include "token_state.h"

namespace softtoken_test {
namespace {

// The types of the objects the token keeps (data objects, certificates, RSA, EC, GOST and secret
// keys), its vendor's key and hardware-feature attributes, and types it does not keep.
const CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS,
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_LABEL,
    CKA_APPLICATION,
    CKA_VALUE,
    CKA_OBJECT_ID,
    CKA_CERTIFICATE_TYPE,
    CKA_ISSUER,
    CKA_SERIAL_NUMBER,
    CKA_AC_ISSUER,
    CKA_OWNER,
    CKA_ATTR_TYPES,
    CKA_TRUSTED,
    CKA_CERTIFICATE_CATEGORY,
    CKA_JAVA_MIDP_SECURITY_DOMAIN,
    CKA_URL,
    CKA_HASH_OF_SUBJECT_PUBLIC_KEY,
    CKA_HASH_OF_ISSUER_PUBLIC_KEY,
    CKA_NAME_HASH_ALGORITHM,
    CKA_CHECK_VALUE,
    CKA_KEY_TYPE,
    CKA_SUBJECT,
    CKA_ID,
    CKA_SENSITIVE,
    CKA_ENCRYPT,
    CKA_DECRYPT,
    CKA_WRAP,
    CKA_UNWRAP,
    CKA_SIGN,
    CKA_SIGN_RECOVER,
    CKA_VERIFY,
    CKA_VERIFY_RECOVER,
    CKA_DERIVE,
    CKA_START_DATE,
    CKA_END_DATE,
    CKA_MODULUS,
    CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT,
    CKA_PRIVATE_EXPONENT,
    CKA_PRIME_1,
    CKA_PRIME_2,
    CKA_EXPONENT_1,
    CKA_EXPONENT_2,
    CKA_COEFFICIENT,
    CKA_PUBLIC_KEY_INFO,
    CKA_VALUE_LEN,
    CKA_EXTRACTABLE,
    CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,
    CKA_KEY_GEN_MECHANISM,
    CKA_MODIFIABLE,
    CKA_COPYABLE,
    CKA_DESTROYABLE,
    CKA_EC_PARAMS,
    CKA_EC_POINT,
    CKA_SECONDARY_AUTH,
    CKA_AUTH_PIN_FLAGS,
    CKA_ALWAYS_AUTHENTICATE,
    CKA_WRAP_WITH_TRUSTED,
    CKA_WRAP_TEMPLATE,
    CKA_ALLOWED_MECHANISMS,
    CKA_GOSTR3410_PARAMS,
    CKA_GOSTR3411_PARAMS,
    CKA_GOST28147_PARAMS,
    CKA_HW_FEATURE_TYPE,
    CKA_TV_JOURNAL,
    CKA_TV_HW_SM,
    CKA_TV_HW_SM_MODE,
    CKA_TV_HW_INTERFACES,
    CKA_TV_HW_FKN,
    CKA_TV_HW_VENDOR_MODEL_NAME,
    CKA_TV_HW_TLS_PROFILE,
    0x12345,
    CKA_VENDOR_DEFINED | 0x4242,
};

// A value of each size, its first byte 1 (a true flag, the number 1 on this machine); and for
// dates eight digits.
std::vector<Bytes> valuesFor(CK_ATTRIBUTE_TYPE type) {
    std::vector<Bytes> out;
    for (const size_t size : {0, 1, 2, 4, 8}) {
        Bytes value(size, 0);
        if (size > 0) {
            value[0] = 1;
        }
        out.push_back(value);
    }
    if (type == CKA_START_DATE || type == CKA_END_DATE) {
        out.push_back(Bytes{'2', '0', '2', '4', '0', '1', '0', '1'});
    }
    return out;
}

// What a session reads of an object: each type's value, or nothing where none is given (absent,
// or sensitive).
using View = std::map<CK_ATTRIBUTE_TYPE, std::optional<Bytes>>;

std::string hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// A template: a base with one attribute given anew.
class Template {
public:
    Template() = default;
    Template(std::initializer_list<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> values) {
        for (const auto& v : values) {
            m_values[v.first] = v.second;
        }
    }
    Template with(CK_ATTRIBUTE_TYPE type, const Bytes& value) const {
        Template out = *this;
        out.m_values[type] = value;
        return out;
    }
    // Points into this template: it must outlive the call.
    std::vector<CK_ATTRIBUTE> attributes() const {
        std::vector<CK_ATTRIBUTE> out;
        for (const auto& v : m_values) {
            void* value = v.second.empty() ? nullptr : const_cast<unsigned char*>(v.second.data());
            out.push_back({v.first, value, v.second.size()});
        }
        return out;
    }

private:
    std::map<CK_ATTRIBUTE_TYPE, Bytes> m_values;
};

Bytes ulong(CK_ULONG value) {
    Bytes out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

const Bytes kTrue{CK_TRUE};

// The answers that refuse a template or a change, and no others: not a failure of the token.
bool isTemplateRefusal(CK_RV rv) {
    return rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_VALUE_INVALID ||
           rv == CKR_ATTRIBUTE_READ_ONLY || rv == CKR_TEMPLATE_INCOMPLETE ||
           rv == CKR_TEMPLATE_INCONSISTENT || rv == CKR_DOMAIN_PARAMS_INVALID;
}

class ObjectWritesTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // An X.509 certificate's DER, from the certificate object of the earlier token form.
        const std::string object =
            TV_SOFTTOKEN_TEST_DATA "/legacy-token/objects/18f124efc1d17d5b00021a696c5a.obj";
        m_certificate = softtoken::object_file::parse(softtoken::readFile(object, 1 << 20))
                            .attrs.get(CKA_VALUE);
        const Bytes gost3410 = oidDer("1.2.643.2.2.35.1");
        const Bytes gost3411 = oidDer("1.2.643.7.1.1.2.2");
        // The objects that writes start from or change.
        m_bases = {
            {"data object",
             {{CKA_CLASS, ulong(CKO_DATA)}, {CKA_TOKEN, kTrue}, {CKA_VALUE, Bytes{'v'}}}},
            {"certificate",
             {{CKA_CLASS, ulong(CKO_CERTIFICATE)},
              {CKA_CERTIFICATE_TYPE, ulong(CKC_X_509)},
              {CKA_TOKEN, kTrue},
              {CKA_VALUE, m_certificate}}},
            {"private key",
             {{CKA_CLASS, ulong(CKO_PRIVATE_KEY)},
              {CKA_KEY_TYPE, ulong(CKK_GOSTR3410)},
              {CKA_TOKEN, kTrue},
              {CKA_GOSTR3410_PARAMS, gost3410},
              {CKA_GOSTR3411_PARAMS, gost3411},
              {CKA_VALUE, Bytes(32, 7)}}},
            {"secret key",
             {{CKA_CLASS, ulong(CKO_SECRET_KEY)},
              {CKA_KEY_TYPE, ulong(CKK_GOST28147)},
              {CKA_TOKEN, kTrue},
              {CKA_VALUE, Bytes(32, 7)}}},
        };
        // Key pairs on P-256, the quickest to make.
        m_ecPublic = {{CKA_TOKEN, kTrue}, {CKA_EC_PARAMS, oidDer("1.2.840.10045.3.1.7")}};
    }

    void TearDown() override {
        if (m_watch >= 0) {
            close(m_watch);
        }
        ModuleTest::TearDown();
    }

    // A token in slot 0, the user logged in, and its object folder watched.
    void freshToken() {
        makeToken(0, "writes");
        ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
        m_s = openSession(0, true);
        m_watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(m_watch, 0);
        constexpr uint32_t kWrites = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                                     IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB;
        ASSERT_GE(inotify_add_watch(m_watch, (slotDir(0) + "/objects").c_str(), kWrites), 0);
    }

    // True when anything was written into the object folder since the last call.
    bool objectsWritten() {
        bool written = false;
        alignas(inotify_event) char events[4096];
        while (read(m_watch, events, sizeof events) > 0) {
            written = true;
        }
        return written;
    }

    // Every type at once, each into room for any value the test gives an object.
    View view(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
        constexpr size_t kRoom = 1024;
        std::vector<unsigned char> room(std::size(kTypes) * kRoom);
        std::vector<CK_ATTRIBUTE> t;
        for (const CK_ATTRIBUTE_TYPE type : kTypes) {
            t.push_back({type, room.data() + t.size() * kRoom, kRoom});
        }
        m_f->C_GetAttributeValue(s, h, t.data(), t.size());
        View out;
        for (const CK_ATTRIBUTE& a : t) {
            const auto* value = static_cast<const unsigned char*>(a.pValue);
            out[a.type] = a.ulValueLen == CK_UNAVAILABLE_INFORMATION
                              ? std::nullopt
                              : std::optional<Bytes>(Bytes(value, value + a.ulValueLen));
        }
        return out;
    }

    CK_OBJECT_HANDLE create(const Template& t) {
        std::vector<CK_ATTRIBUTE> a = t.attributes();
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(m_f->C_CreateObject(m_s, a.data(), a.size(), &h), CKR_OK);
        return h;
    }

    // Runs one write: a refusal must write nothing into the object folder (no object, no change
    // of one); each object a write made is kept with the case's name for the read-back.
    void attempt(const std::string& what,
                 const std::function<CK_RV(std::vector<CK_OBJECT_HANDLE>&)>& write) {
        objectsWritten();
        std::vector<CK_OBJECT_HANDLE> made;
        const CK_RV rv = write(made);
        m_answers[what] = rv;
        if (rv != CKR_OK) {
            EXPECT_FALSE(objectsWritten()) << what << " refused (" << hex(rv) << ") and wrote";
            EXPECT_TRUE(isTemplateRefusal(rv)) << what << ": " << hex(rv);
            return;
        }
        for (const CK_OBJECT_HANDLE h : made) {
            m_made.push_back({what, view(m_s, h)});
        }
    }

    // A fresh process reads every token object; each object made must be among them, as its
    // writer saw it.
    void readBackInFreshProcess() {
        ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
        const ChildOutcome outcome = runInChild([&] {
            if (m_f->C_Initialize(nullptr) != CKR_OK) {
                return std::string("C_Initialize failed\n");
            }
            const CK_SESSION_HANDLE s = openSession(0, true);
            CK_ATTRIBUTE onToken{CKA_TOKEN, const_cast<unsigned char*>(kTrue.data()), 1};
            std::vector<CK_OBJECT_HANDLE> handles(4096);
            CK_ULONG n = 0;
            m_f->C_FindObjectsInit(s, &onToken, 1);
            m_f->C_FindObjects(s, handles.data(), handles.size(), &n);
            m_f->C_FindObjectsFinal(s);
            std::vector<View> found;
            for (CK_ULONG i = 0; i < n; ++i) {
                found.push_back(view(s, handles[i]));
            }
            std::string failures;
            for (const auto& made : m_made) {
                const auto match = std::find(found.begin(), found.end(), made.second);
                if (match == found.end()) {
                    failures += made.first + ": not read back whole\n";
                } else {
                    found.erase(match);
                }
            }
            m_f->C_Finalize(nullptr);
            return failures;
        });
        EXPECT_EQ(outcome.failures, "");
    }

    using Write =
        std::function<CK_RV(CK_ATTRIBUTE_TYPE, const Bytes&, std::vector<CK_OBJECT_HANDLE>&)>;

    // Every type with every value through one write, the varied attribute given to it, after
    // prepare made what the write needs.
    void sweep(const std::string& batch, const std::function<void()>& prepare, const Write& write) {
        prepare();
        for (const CK_ATTRIBUTE_TYPE type : kTypes) {
            for (const Bytes& value : valuesFor(type)) {
                attempt(caseName(batch, type, value), [&](std::vector<CK_OBJECT_HANDLE>& made) {
                    return write(type, value, made);
                });
            }
        }
    }

    static std::string caseName(const std::string& batch, CK_ATTRIBUTE_TYPE type,
                                const Bytes& value) {
        return batch + ": " + hex(type) + ", " + std::to_string(value.size()) + " bytes";
    }

    CK_SESSION_HANDLE m_s = 0;
    Bytes m_certificate;
    std::map<std::string, Template> m_bases;
    Template m_ecPublic;
    std::vector<std::pair<std::string, View>> m_made;
    std::map<std::string, CK_RV> m_answers;
    int m_watch = -1;
};

TEST_F(ObjectWritesTest, EveryWriteIsRefusedOrReadBackWhole) {
    freshToken();
    // Each class of object is made by some write: the key classes by generation, unwrapping
    // and derivation too.
    for (const char* name : {"private key", "certificate"}) {
        const Template& base = m_bases.at(name);
        sweep(
            std::string("create ") + name, [] {},
            [&](CK_ATTRIBUTE_TYPE type, const Bytes& value, std::vector<CK_OBJECT_HANDLE>& made) {
                const Template t = base.with(type, value);
                std::vector<CK_ATTRIBUTE> a = t.attributes();
                CK_OBJECT_HANDLE h = 0;
                const CK_RV rv = m_f->C_CreateObject(m_s, a.data(), a.size(), &h);
                made.push_back(h);
                return rv;
            });
        // One object for each change taken.
        CK_OBJECT_HANDLE target = 0;
        for (const CK_ATTRIBUTE_TYPE type : kTypes) {
            for (const Bytes& value : valuesFor(type)) {
                if (target == 0) {
                    target = create(base);
                }
                attempt(caseName(std::string("set ") + name, type, value),
                        [&](std::vector<CK_OBJECT_HANDLE>& made) {
                            const Template t = Template().with(type, value);
                            std::vector<CK_ATTRIBUTE> a = t.attributes();
                            const CK_RV rv =
                                m_f->C_SetAttributeValue(m_s, target, a.data(), a.size());
                            if (rv == CKR_OK) {
                                made.push_back(target);
                                target = 0;
                            }
                            return rv;
                        });
            }
        }
    }
    CK_OBJECT_HANDLE source = 0;
    sweep(
        "copy data object", [&] { source = create(m_bases.at("data object")); },
        [&](CK_ATTRIBUTE_TYPE type, const Bytes& value, std::vector<CK_OBJECT_HANDLE>& made) {
            const Template t = Template().with(type, value);
            std::vector<CK_ATTRIBUTE> a = t.attributes();
            CK_OBJECT_HANDLE h = 0;
            const CK_RV rv = m_f->C_CopyObject(m_s, source, a.data(), a.size(), &h);
            made.push_back(h);
            return rv;
        });
    const Template onToken{{CKA_TOKEN, kTrue}};
    sweep(
        "generate secret key", [] {},
        [&](CK_ATTRIBUTE_TYPE type, const Bytes& value, std::vector<CK_OBJECT_HANDLE>& made) {
            const Template t = onToken.with(type, value);
            std::vector<CK_ATTRIBUTE> a = t.attributes();
            CK_MECHANISM mech{CKM_GOST28147_KEY_GEN, nullptr, 0};
            CK_OBJECT_HANDLE h = 0;
            const CK_RV rv = m_f->C_GenerateKey(m_s, &mech, a.data(), a.size(), &h);
            made.push_back(h);
            return rv;
        });
    for (const bool privateSide : {false, true}) {
        sweep(
            privateSide ? "generate private key" : "generate public key", [] {},
            [&](CK_ATTRIBUTE_TYPE type, const Bytes& value, std::vector<CK_OBJECT_HANDLE>& made) {
                const Template pubT = privateSide ? m_ecPublic : m_ecPublic.with(type, value);
                const Template privT = privateSide ? onToken.with(type, value) : onToken;
                std::vector<CK_ATTRIBUTE> pub = pubT.attributes();
                std::vector<CK_ATTRIBUTE> priv = privT.attributes();
                CK_MECHANISM mech{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
                CK_OBJECT_HANDLE h[2] = {};
                const CK_RV rv = m_f->C_GenerateKeyPair(m_s, &mech, pub.data(), pub.size(),
                                                        priv.data(), priv.size(), &h[0], &h[1]);
                made.assign(h, h + 2);
                return rv;
            });
    }
    Bytes ukm{1, 2, 3, 4, 5, 6, 7, 8};
    CK_MECHANISM wrap{CKM_GOST28147_KEY_WRAP, ukm.data(), ukm.size()};
    CK_OBJECT_HANDLE kek = 0;
    Bytes wrapped(36);
    sweep(
        "unwrap",
        [&] {
            // A session key wrapped under itself.
            kek = create(m_bases.at("secret key").with(CKA_TOKEN, Bytes{CK_FALSE}));
            CK_ULONG len = wrapped.size();
            EXPECT_EQ(m_f->C_WrapKey(m_s, &wrap, kek, kek, wrapped.data(), &len), CKR_OK);
        },
        [&](CK_ATTRIBUTE_TYPE type, const Bytes& value, std::vector<CK_OBJECT_HANDLE>& made) {
            const Template t = onToken.with(type, value);
            std::vector<CK_ATTRIBUTE> a = t.attributes();
            CK_OBJECT_HANDLE h = 0;
            const CK_RV rv = m_f->C_UnwrapKey(m_s, &wrap, kek, wrapped.data(), wrapped.size(),
                                              a.data(), a.size(), &h);
            made.push_back(h);
            return rv;
        });
    CK_OBJECT_HANDLE base = 0;
    Bytes peer;
    sweep(
        "derive",
        [&] {
            // A session key pair that agrees a key with its own public value.
            const Template pubT = m_ecPublic.with(CKA_TOKEN, Bytes{CK_FALSE});
            const Template privT{{CKA_DERIVE, kTrue}};
            std::vector<CK_ATTRIBUTE> pub = pubT.attributes();
            std::vector<CK_ATTRIBUTE> priv = privT.attributes();
            CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
            CK_OBJECT_HANDLE pubKey = 0;
            EXPECT_EQ(m_f->C_GenerateKeyPair(m_s, &gen, pub.data(), pub.size(), priv.data(),
                                             priv.size(), &pubKey, &base),
                      CKR_OK);
            peer = attribute(m_s, pubKey, CKA_EC_POINT);
        },
        [&](CK_ATTRIBUTE_TYPE type, const Bytes& value, std::vector<CK_OBJECT_HANDLE>& made) {
            CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, peer.size(), peer.data()};
            CK_MECHANISM mech{CKM_ECDH1_DERIVE, &params, sizeof params};
            const Template t = onToken.with(type, value);
            std::vector<CK_ATTRIBUTE> a = t.attributes();
            CK_OBJECT_HANDLE h = 0;
            const CK_RV rv = m_f->C_DeriveKey(m_s, &mech, base, a.data(), a.size(), &h);
            made.push_back(h);
            return rv;
        });

    readBackInFreshProcess();

    // The writes an outside client made, with the answers PKCS#11 gives them.
    const struct {
        std::string write;
        CK_ATTRIBUTE_TYPE type;
        size_t size;
        CK_RV expected;
    } answers[] = {
        {"set private key", CKA_CERTIFICATE_CATEGORY, 1, CKR_ATTRIBUTE_TYPE_INVALID},
        {"set certificate", CKA_CERTIFICATE_CATEGORY, 1, CKR_ATTRIBUTE_VALUE_INVALID},
        {"set certificate", CKA_CERTIFICATE_CATEGORY, 8, CKR_OK},
        {"create private key", CKA_COPYABLE, 4, CKR_ATTRIBUTE_VALUE_INVALID},
        {"create certificate", CKA_VALUE_LEN, 4, CKR_ATTRIBUTE_TYPE_INVALID},
        {"unwrap", CKA_VALUE_LEN, 4, CKR_ATTRIBUTE_VALUE_INVALID},
        {"generate private key", CKA_DESTROYABLE, 2, CKR_ATTRIBUTE_VALUE_INVALID},
        {"copy data object", CKA_DESTROYABLE, 2, CKR_ATTRIBUTE_VALUE_INVALID},
        {"copy data object", CKA_DESTROYABLE, 1, CKR_OK},
        {"set private key", CKA_URL, 1, CKR_ATTRIBUTE_TYPE_INVALID},
        {"create private key", CKA_APPLICATION, 1, CKR_ATTRIBUTE_TYPE_INVALID},
        {"set private key", CKA_APPLICATION, 1, CKR_ATTRIBUTE_TYPE_INVALID},
        {"set certificate", CKA_SIGN, 1, CKR_ATTRIBUTE_TYPE_INVALID},
        {"set certificate", 0x12345, 1, CKR_ATTRIBUTE_TYPE_INVALID},
        {"generate public key", CKA_TV_JOURNAL, 2, CKR_ATTRIBUTE_VALUE_INVALID},
        {"set private key", CKA_LABEL, 8, CKR_OK},
    };
    for (const auto& a : answers) {
        Bytes value(a.size, 0);
        value[0] = 1;
        const std::string what = caseName(a.write, a.type, value);
        ASSERT_EQ(m_answers.count(what), 1u) << what;
        EXPECT_EQ(m_answers[what], a.expected) << what << ": " << hex(m_answers[what]);
    }
}

// A flag is CK_TRUE or CK_FALSE, and a date a day of the calendar, through every kind of write: a
// search for a flag true would not find a flag of 2 (nor one for false). Both used to be stored as
// given ("20241399" had eight digits).
TEST_F(ObjectWritesTest, AFlagIsTrueOrFalseAndADateADayOfTheCalendar) {
    freshToken();
    const Bytes two{2};
    const auto date = [](const char* text) { return Bytes(text, text + 8); };
    enum Write { Create, Set, Copy };
    const struct {
        Write write;
        const char* base;
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
        CK_RV expected;
    } cases[] = {
        {Create, "data object", CKA_TOKEN, two, CKR_ATTRIBUTE_VALUE_INVALID},
        {Copy, "data object", CKA_PRIVATE, two, CKR_ATTRIBUTE_VALUE_INVALID},
        {Set, "private key", CKA_SIGN, two, CKR_ATTRIBUTE_VALUE_INVALID},
        {Set, "private key", CKA_SIGN, Bytes{0xff}, CKR_ATTRIBUTE_VALUE_INVALID},
        {Set, "private key", CKA_SIGN, kTrue, CKR_OK},
        {Create, "certificate", CKA_START_DATE, date("20241399"), CKR_ATTRIBUTE_VALUE_INVALID},
        {Create, "certificate", CKA_START_DATE, date("20241301"), CKR_ATTRIBUTE_VALUE_INVALID},
        {Create, "certificate", CKA_START_DATE, date("20240100"), CKR_ATTRIBUTE_VALUE_INVALID},
        {Create, "certificate", CKA_START_DATE, date("20230229"), CKR_ATTRIBUTE_VALUE_INVALID},
        {Create, "certificate", CKA_START_DATE, date("19000229"), CKR_ATTRIBUTE_VALUE_INVALID},
        {Create, "certificate", CKA_START_DATE, date("20000229"), CKR_OK},
        {Set, "certificate", CKA_END_DATE, date("20240431"), CKR_ATTRIBUTE_VALUE_INVALID},
        {Set, "certificate", CKA_END_DATE, date("20241231"), CKR_OK},
    };
    for (const auto& c : cases) {
        const char* const writes[] = {"create", "set", "copy"};
        const std::string what = std::string(writes[c.write]) + " " + c.base + ": " + hex(c.type) +
                                 " = " + softtoken::toHex(c.value);
        const CK_OBJECT_HANDLE source = c.write == Create ? 0 : create(m_bases.at(c.base));
        attempt(what, [&](std::vector<CK_OBJECT_HANDLE>& made) {
            const Template t = c.write == Create ? m_bases.at(c.base).with(c.type, c.value)
                                                 : Template().with(c.type, c.value);
            std::vector<CK_ATTRIBUTE> a = t.attributes();
            CK_OBJECT_HANDLE h = source;
            CK_RV rv = CKR_OK;
            if (c.write == Create) {
                rv = m_f->C_CreateObject(m_s, a.data(), a.size(), &h);
            } else if (c.write == Copy) {
                rv = m_f->C_CopyObject(m_s, source, a.data(), a.size(), &h);
            } else {
                rv = m_f->C_SetAttributeValue(m_s, source, a.data(), a.size());
            }
            made.push_back(h);
            return rv;
        });
        EXPECT_EQ(m_answers[what], c.expected) << what << ": " << hex(m_answers[what]);
    }
    readBackInFreshProcess();
}

// Objects that an earlier version stored and read back stay readable whole, with values that its
// writers took and the writers now refuse: a certificate's CKA_JAVA_MIDP_SECURITY_DOMAIN of one
// byte, a CKA_NAME_HASH_ALGORITHM of four (on a certificate and a private key, which signs), a
// flag of 2, which the token reads as true. They used to be skipped as damaged files: the key and
// certificate were lost. A change to them is stored and read back too.
TEST_F(ObjectWritesTest, ObjectsAnEarlierVersionStoredAreReadBackWhole) {
    makeToken(0, "earlier");
    softtoken::sealing::Key tokenKey;
    const softtoken::Pin pin(kUserPin, kUserPin + std::strlen(kUserPin));
    ASSERT_TRUE(softtoken::TokenState::load(slotDir(0)).user.open(pin, tokenKey));
    const Bytes sha256InFourBytes{0x50, 0x02, 0, 0};
    const struct {
        CK_OBJECT_CLASS cls;
        Template stored;
    } objects[] = {
        {CKO_CERTIFICATE, m_bases.at("certificate")
                              .with(CKA_JAVA_MIDP_SECURITY_DOMAIN, Bytes{1})
                              .with(CKA_NAME_HASH_ALGORITHM, sha256InFourBytes)},
        {CKO_PRIVATE_KEY, m_bases.at("private key")
                              .with(CKA_NAME_HASH_ALGORITHM, sha256InFourBytes)
                              .with(CKA_SIGN, kTrue)},
        {CKO_DATA, m_bases.at("data object").with(CKA_MODIFIABLE, Bytes{2})},
    };
    int n = 0;
    for (const auto& o : objects) {
        std::vector<CK_ATTRIBUTE> a = o.stored.attributes();
        const softtoken::object_file::Written file = softtoken::object_file::write(
            softtoken::Attributes::fromTemplate(a.data(), a.size()), tokenKey);
        const std::string uid = std::string(26, '0') + "e" + std::to_string(n++);
        softtoken::writeFileAtomic(slotDir(0) + "/objects/" + uid + ".obj", file.file);
    }

    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    m_s = openSession(0, true);
    for (const auto& o : objects) {
        const CK_OBJECT_HANDLE h = findOne(m_s, o.cls);
        ASSERT_NE(h, 0u) << "class " << o.cls << " not read back";
        for (const CK_ATTRIBUTE& a : o.stored.attributes()) {
            if (o.cls != CKO_PRIVATE_KEY || a.type != CKA_VALUE) {
                const auto* value = static_cast<const unsigned char*>(a.pValue);
                EXPECT_EQ(attribute(m_s, h, a.type), Bytes(value, value + a.ulValueLen))
                    << "class " << o.cls << ", " << hex(a.type);
            }
        }
        attempt("label of class " + hex(o.cls), [&](std::vector<CK_OBJECT_HANDLE>& made) {
            CK_ATTRIBUTE label{CKA_LABEL, const_cast<char*>("changed"), 7};
            made.push_back(h);
            const CK_RV rv = m_f->C_SetAttributeValue(m_s, h, &label, 1);
            EXPECT_EQ(rv, CKR_OK) << "class " << o.cls;
            return rv;
        });
    }
    CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
    EXPECT_EQ(signData(m_f, m_s, findOne(m_s, CKO_PRIVATE_KEY), mech, Bytes(32, 1)), CKR_OK);
    readBackInFreshProcess();
}

}  // namespace
}  // namespace softtoken_test
