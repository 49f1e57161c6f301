// A PKI core over a software token for the core's and the plug-ins' signing, verification,
// envelope and token-operation tests: one token in slot 0 with GOST 2001/2012-256/2012-512 and RSA
// key pairs and their certificates, a GOST key whose software copy is kept for outside tools, a
// sign-only GOST key and the RFC 7836 key of party A; the process's Crypto over it and a
// QuorvexCore logged in.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>

#include "Certificate.h"
#include "Exception.h"
#include "Crypto.h"
#include "EmptyPinCache.h"
#include "Hex.h"
#include "Libp11Implementation.h"
#include "QuorvexCore.h"
#include "Util.h"
#include "support/openssl_setup.h"
#include "support/test_pki.h"
#include "support/test_util.h"
#include "tv/hex.h"
#include "tv_pkcs11_vendor.h"

namespace coretest {

constexpr unsigned long kSlot = 0;
constexpr const char* kUserPin = "12345678";
constexpr const char* kSoPin = "87654321";

// Key ids on the token.
constexpr const char* kGost2001Id = "01";
constexpr const char* kGost256Id = "02";
constexpr const char* kGost512Id = "03";
constexpr const char* kRsaId = "04";
constexpr const char* kSoftGostId = "05";
constexpr const char* kSignOnlyId = "06";
constexpr const char* kRfcVkoId = "07";

// RFC 7836 appendix A.2 (id-tc26-gost-3410-12-512-paramSetA), byte strings little-endian.
constexpr const char* kRfcUkm = "1d80603c8544c727";
constexpr const char* kRfcPrivateA =
    "c990ecd972fce84ec4db022778f50fcac726f46708384b8d458304962d7147f8c2db41cef22c90b102f2968404f9"
    "b9be6d47c79692d81826b32b8daca43cb667";
constexpr const char* kRfcPublicA =
    "aab0eda4abff21208d18799fb9a8556654ba783070eba10cb9abb253ec56dcf5d3ccba6192e464e6e5bcb6dea137"
    "792f2431f6c897eb1b3c0cc14327b1adc0a7914613a3074e363aedb204d38d3563971bd8758e878c9db11403721b"
    "48002d38461f92472d40ea92f9958c0ffa4c93756401b97f89fdbe0b5e46e4a4631cdb5a";
constexpr const char* kRfcPublicB =
    "192fe183b9713a077253c72c8735de2ea42a3dbc66ea317838b65fa32523cd5efca974eda7c863f4954d1147f1f2"
    "b25c395fce1c129175e876d132e94ed5a65104883b414c9b592ec4dc84826f07d0b6d9006dda176ce48c391e3f97"
    "d102e03bb598bf132a228a45f7201aba08fc524a2d77e43a362ab022ad4028f75bde3b79";
constexpr const char* kRfcKek256 =
    "c9a9a77320e2cc559ed72dce6f47e2192ccea95fa648670582c054c0ef36c221";

inline std::vector<unsigned char> hexBytes(const std::string& text) {
    return tv::hex::decode(text).value();
}

inline std::string hexText(const std::vector<unsigned char>& bytes) {
    return toHex(bytes.begin(), bytes.end());
}

// The DER of a dotted object identifier.
inline std::vector<unsigned char> oidDer(const char* oid) {
    const openssl::Asn1ObjectPtr object(OBJ_txt2obj(oid, 1));
    unsigned char* buffer = nullptr;
    const int length = i2d_ASN1_OBJECT(object.get(), &buffer);
    std::vector<unsigned char> der(buffer, buffer + (length > 0 ? length : 0));
    OPENSSL_free(buffer);
    return der;
}

// A GOST key pair stored through the module's own C_CreateObject (as a vendor's import tool
// would), with private and public values little-endian as PKCS#11 keeps them.
struct GostKeyMaterial {
    std::vector<unsigned char> privateValue;
    std::vector<unsigned char> publicValue;  // x || y
    const char* paramset;
    const char* digestParams;
    bool wide;  // 512-bit
};

inline bool storeGostKey(const char* module, const GostKeyMaterial& key, const std::string& id) {
    void* handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return false;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    bool stored = getList != nullptr && getList(&f) == CKR_OK && f->C_Initialize(nullptr) == CKR_OK;
    if (!stored) {
        dlclose(handle);
        return false;
    }
    CK_SESSION_HANDLE session = 0;
    stored = f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                              &session) == CKR_OK &&
             f->C_Login(session, CKU_USER,
                        reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                        std::strlen(kUserPin)) == CKR_OK;
    const std::vector<unsigned char> idBytes = hexBytes(id);
    const std::vector<unsigned char> curve = oidDer(key.paramset);
    const std::vector<unsigned char> digest = oidDer(key.digestParams);
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = key.wide ? CKK_TV_GOSTR3410_512 : CKK_GOSTR3410;
    CK_BBOOL yes = CK_TRUE;
    const auto attribute = [](CK_ATTRIBUTE_TYPE kind, const void* value, size_t size) {
        return CK_ATTRIBUTE{kind, const_cast<void*>(value), static_cast<CK_ULONG>(size)};
    };
    CK_ATTRIBUTE privateTemplate[] = {
        attribute(CKA_CLASS, &privateClass, sizeof privateClass),
        attribute(CKA_KEY_TYPE, &type, sizeof type),
        attribute(CKA_TOKEN, &yes, sizeof yes),
        attribute(CKA_PRIVATE, &yes, sizeof yes),
        attribute(CKA_SIGN, &yes, sizeof yes),
        attribute(CKA_DERIVE, &yes, sizeof yes),
        attribute(CKA_ID, idBytes.data(), idBytes.size()),
        attribute(CKA_GOSTR3410_PARAMS, curve.data(), curve.size()),
        attribute(CKA_GOSTR3411_PARAMS, digest.data(), digest.size()),
        attribute(CKA_VALUE, key.privateValue.data(), key.privateValue.size()),
    };
    CK_ATTRIBUTE publicTemplate[] = {
        attribute(CKA_CLASS, &publicClass, sizeof publicClass),
        attribute(CKA_KEY_TYPE, &type, sizeof type),
        attribute(CKA_TOKEN, &yes, sizeof yes),
        attribute(CKA_VERIFY, &yes, sizeof yes),
        attribute(CKA_ID, idBytes.data(), idBytes.size()),
        attribute(CKA_GOSTR3410_PARAMS, curve.data(), curve.size()),
        attribute(CKA_GOSTR3411_PARAMS, digest.data(), digest.size()),
        attribute(CKA_VALUE, key.publicValue.data(), key.publicValue.size()),
    };
    CK_OBJECT_HANDLE object = 0;
    stored =
        stored &&
        f->C_CreateObject(session, privateTemplate, std::size(privateTemplate), &object) ==
            CKR_OK &&
        f->C_CreateObject(session, publicTemplate, std::size(publicTemplate), &object) == CKR_OK;
    f->C_Logout(session);
    f->C_CloseSession(session);
    f->C_Finalize(nullptr);
    dlclose(handle);
    return stored;
}

// The key material of a software GOST key of the engine.
inline GostKeyMaterial gostKeyMaterial(EVP_PKEY* key, const char* paramset,
                                       const char* digestParams, bool wide) {
    const size_t size = wide ? 64 : 32;
    const auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
    GostKeyMaterial material{std::vector<unsigned char>(size), std::vector<unsigned char>(2 * size),
                             paramset, digestParams, wide};
    openssl::BignumPtr x(BN_new());
    openssl::BignumPtr y(BN_new());
    const bool read =
        ec != nullptr &&
        BN_bn2lebinpad(EC_KEY_get0_private_key(ec), material.privateValue.data(),
                       static_cast<int>(size)) == static_cast<int>(size) &&
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x.get(),
                                        y.get(), nullptr) == 1 &&
        BN_bn2lebinpad(x.get(), material.publicValue.data(), static_cast<int>(size)) ==
            static_cast<int>(size) &&
        BN_bn2lebinpad(y.get(), material.publicValue.data() + size, static_cast<int>(size)) ==
            static_cast<int>(size);
    EXPECT_TRUE(read);
    return material;
}

// Shared by the tests of one program: the token, the context and a logged-in core.
struct CoreToken {
    std::string dir;
    std::unique_ptr<EmptyPinCache> pinCache;
    std::unique_ptr<Crypto> crypto;
    std::unique_ptr<QuorvexCore> core;
    // Certificates by key id, and the RSA CA (PEM) the RSA certificate chains to.
    std::map<std::string, openssl::X509Ptr> certificates;
    openssl::X509Ptr rsaCa;
    std::string softGostKeyPath;  // PEM of the software copy of key 05

    std::string handle(const std::string& id) const {
        return Certificate::makeHandle(*certificates.at(id));
    }
    std::string pem(const std::string& id) const { return toPem(certificates.at(id).get()); }
    std::string util(const std::string& args) const {
        return run(std::string(TV_SOFTTOKEN_UTIL) + " " + args);
    }
};

inline openssl::X509Ptr readPemCertificate(const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "r");
    X509* certificate = in != nullptr ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
    if (in != nullptr) {
        std::fclose(in);
    }
    return openssl::X509Ptr(certificate);
}

// Builds the token in a new folder and the core over `module` (the software token, or a module in
// front of it). Fails the calling test on any step.
inline std::unique_ptr<CoreToken> makeCoreToken(const std::string& prefix,
                                                const std::string& module = TV_SOFTTOKEN_MODULE) {
    auto token = std::make_unique<CoreToken>();
    EXPECT_TRUE(prepareOpenssl());
    token->dir = testing_support::makeTestFolder(prefix);
    const std::string& dir = token->dir;
    setenv("TV_SOFTTOKEN_DIR", (dir + "/tokens").c_str(), 1);
    unsetenv("TV_SOFTTOKEN_FAULTS");
    const std::string pin = std::string(" --pin ") + kUserPin;
    token->util("create --slot 0 --label 'CMS test' --so-pin " + std::string(kSoPin) + pin);

    struct Generated {
        const char* id;
        const char* type;
        bool exchange;
    };
    for (const Generated& g :
         {Generated{kGost2001Id, "2001", true}, Generated{kGost256Id, "2012-256", true},
          Generated{kGost512Id, "2012-512", true}, Generated{kSignOnlyId, "2012-256", false}}) {
        const std::string path = dir + "/cert" + g.id + ".pem";
        token->util("gen-gost --slot 0" + pin + " --type " + g.type + " --id " + g.id +
                    " --label key" + g.id + (g.exchange ? " --exchange" : "") +
                    " --cert 'token key " + g.id + "' --cert-out '" + path + "'");
        token->certificates[g.id] = readPemCertificate(path);
        EXPECT_TRUE(token->certificates[g.id]) << g.id;
    }

    // RSA: a software key imported with a certificate of a software CA.
    const openssl::EvpPkeyPtr rsaCaKey = testRsaKey();
    const openssl::EvpPkeyPtr rsaKey = testRsaKey();
    token->rsaCa = makeCertificate(rsaCaKey.get(), {"RSA test CA", 1, -1, 365, true});
    token->certificates[kRsaId] = makeCertificate(rsaKey.get(), {"RSA token signer", 4, -1, 365},
                                                  rsaCaKey.get(), token->rsaCa.get());
    EXPECT_TRUE(writePrivateKey(rsaKey.get(), dir + "/rsa.key"));
    writeText(dir + "/rsa.pem", token->pem(kRsaId));
    token->util("import-key --slot 0" + pin + " --file '" + dir + "/rsa.key' --id " + kRsaId +
                " --label rsa");
    token->util("import-cert --slot 0" + pin + " --file '" + dir + "/rsa.pem' --id " + kRsaId +
                " --label rsa");

    // A GOST 2012-256 exchange key whose software copy outside tools can use.
    const openssl::EvpPkeyPtr soft = generateGostKey(NID_id_GostR3410_2012_256, "A");
    token->softGostKeyPath = dir + "/soft-gost.key";
    EXPECT_TRUE(writePrivateKey(soft.get(), token->softGostKeyPath));
    EXPECT_TRUE(storeGostKey(
        module.c_str(), gostKeyMaterial(soft.get(), "1.2.643.2.2.35.1", "1.2.643.7.1.1.2.2", false),
        kSoftGostId));
    token->certificates[kSoftGostId] =
        makeCertificate(soft.get(), {"software copy", 5, -1, 365, false});
    writeText(dir + "/soft.pem", token->pem(kSoftGostId));
    token->util("import-cert --slot 0" + pin + " --file '" + dir + "/soft.pem' --id " +
                kSoftGostId + " --label soft");

    // Party A of RFC 7836.
    EXPECT_TRUE(storeGostKey(module.c_str(),
                             {hexBytes(kRfcPrivateA), hexBytes(kRfcPublicA), "1.2.643.7.1.2.1.2.1",
                              "1.2.643.7.1.1.2.3", true},
                             kRfcVkoId));

    setenv("TVPLUGIN_PKCS11_MODULE", module.c_str(), 1);
    token->pinCache = std::make_unique<EmptyPinCache>();
    token->crypto = std::make_unique<Crypto>(Libp11Implementation::instance(),
                                             token->pinCache.get(), dir + "/no-plugin-here");
    token->core = std::make_unique<QuorvexCore>(token->crypto.get());
    EXPECT_EQ(token->core->enumerateDevices(), std::vector<unsigned long>{kSlot});
    token->core->login(kSlot, kUserPin);
    ERR_clear_error();
    return token;
}

// A new context and core over the same token, made with the module's fault setting (empty for
// none), logged in again.
inline void reopenCore(CoreToken& token, const std::string& faults) {
    token.core.reset();
    token.crypto.reset();
    if (faults.empty()) {
        unsetenv("TV_SOFTTOKEN_FAULTS");
    } else {
        setenv("TV_SOFTTOKEN_FAULTS", faults.c_str(), 1);
    }
    token.crypto = std::make_unique<Crypto>(Libp11Implementation::instance(), token.pinCache.get(),
                                            token.dir + "/no-plugin-here");
    token.core = std::make_unique<QuorvexCore>(token.crypto.get());
    EXPECT_EQ(token.core->enumerateDevices(), std::vector<unsigned long>{kSlot});
    token.core->login(kSlot, kUserPin);
    unsetenv("TV_SOFTTOKEN_FAULTS");
    ERR_clear_error();
}

inline void dropCoreToken(std::unique_ptr<CoreToken>& token) {
    if (!token) {
        return;
    }
    const std::string dir = token->dir;
    token.reset();
    unsetenv("TVPLUGIN_PKCS11_MODULE");
    run("rm -rf '" + dir + "'");
}

inline std::string base64Of(const std::vector<unsigned char>& der) {
    return Base64::encode(der.data(), static_cast<unsigned int>(der.size()));
}

// What a call throws: "<code>" for an exception of the family, followed by ": <comment>" when it
// carries one; "none" when it returns.
template <typename Call>
std::string outcomeOf(Call&& call) {
    try {
        call();
    } catch (const Exception& e) {
        const std::string* comment = boost::get_error_info<tag_comment>(e);
        return std::to_string(e.errorCode()) + (comment != nullptr ? ": " + *comment : "");
    }
    return "none";
}

// The error code a call throws, 0 when it returns.
template <typename Call>
int codeOf(Call&& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.errorCode();
    }
    return 0;
}

}  // namespace coretest
