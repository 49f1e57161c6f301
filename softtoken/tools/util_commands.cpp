#include "util_commands.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "ec_family.h"
#include "file_util.h"
#include "gost_family.h"
#include "key_import.h"
#include "object_rules.h"
#include "oid_util.h"
#include "ossl.h"
#include "rsa_family.h"
#include "storage_paths.h"
#include "test_certificate.h"
#include "token.h"
#include "tv_pkcs11_vendor.h"

namespace softtoken {

namespace {

std::string need(const Options& o, const std::string& key) {
    const auto it = o.find(key);
    if (it == o.end() || it->second.empty()) {
        throw UsageError("missing --" + key);
    }
    return it->second;
}

std::string optional(const Options& o, const std::string& key, const std::string& fallback = "") {
    const auto it = o.find(key);
    return it == o.end() ? fallback : it->second;
}

CK_SLOT_ID slotOf(const Options& o) {
    const unsigned long slot = std::stoul(need(o, "slot"));
    if (slot >= kSlotCount) {
        throw std::runtime_error("slot must be 0.." + std::to_string(kSlotCount - 1));
    }
    return slot;
}

// The PIN from --pin-env (name of an environment variable) or --pin.
Pin pinOf(const Options& o, const std::string& name) {
    const std::string env = optional(o, name + "-env");
    if (!env.empty()) {
        const char* v = std::getenv(env.c_str());
        if (v == nullptr) {
            throw std::runtime_error("environment variable " + env + " is not set");
        }
        return Pin(v, v + std::strlen(v));
    }
    const std::string& text = need(o, name);
    return Pin(text.begin(), text.end());
}

// Opens the token of a slot after checking the user PIN, as a logged-in session would.
Token openWithPin(const std::string& root, const Options& o) {
    const std::string folder = slotFolder(root, slotOf(o));
    if (!TokenState::existsIn(folder)) {
        throw std::runtime_error("no token in slot " + need(o, "slot"));
    }
    Token token(folder);
    const CK_RV rv = token.login(CKU_USER, pinOf(o, "pin"));
    if (rv != CKR_OK) {
        throw std::runtime_error(rv == CKR_PIN_LOCKED ? "user PIN is locked" : "user PIN rejected");
    }
    return token;
}

Bytes idOf(const Options& o) {
    return fromHex(optional(o, "id"));
}

Bytes readAll(const std::string& path) {
    return readFile(path);
}

// A second key pair under an id would make every lookup by that id ambiguous.
void refuseTakenKeyId(Token& token, const Bytes& id, const std::string& idText) {
    if (id.empty()) {
        return;
    }
    for (const CK_OBJECT_HANDLE handle : token.objects().handles()) {
        const Attributes* attrs = token.objects().find(handle);
        if (attrs == nullptr) {
            continue;
        }
        const CK_ULONG cls = attrs->getUlongOr(CKA_CLASS, CKO_DATA);
        if ((cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) && attrs->has(CKA_ID) &&
            attrs->get(CKA_ID) == id) {
            throw std::runtime_error("a key with id " + idText + " is on the token already");
        }
    }
}

void store(Token& token, Attributes attrs, object_rules::Origin origin) {
    object_rules::completeNewObject(attrs, origin);
    token.objects().add(std::move(attrs), 0);
}

// A key pair as one step, as C_GenerateKeyPair stores it.
void storePair(Token& token, Attributes pub, Attributes priv, object_rules::Origin origin) {
    object_rules::completeNewObject(pub, origin);
    object_rules::completeNewObject(priv, origin);
    token.objects().addPair(std::move(pub), std::move(priv), 0);
}

}  // namespace

int commandCreate(const std::string& root, const Options& o) {
    const std::string folder = slotFolder(root, slotOf(o));
    if (isDirectory(folder)) {
        throw std::runtime_error("slot " + need(o, "slot") + " already holds a token");
    }
    const std::string label = optional(o, "label", "Tavinel soft token");
    if (label.size() > 32) {
        throw std::runtime_error("label longer than 32 bytes");
    }
    const Pin so = pinOf(o, "so-pin");
    const bool withUser = o.count("pin") != 0 || o.count("pin-env") != 0;
    const Pin user = withUser ? pinOf(o, "pin") : Pin();
    if (so.size() < 6 || so.size() > kMaxPinLen ||
        (withUser && (user.size() < 6 || user.size() > kMaxPinLen))) {
        throw std::runtime_error("PINs are 6 to 32 bytes");
    }
    makePrivateDirs(root);
    // Made aside and moved in whole, so a running module never sees a half-made token.
    const std::string staging = root + "/.creating-" + std::to_string(getpid());
    removeTree(staging);
    Token::create(staging, label, so, withUser ? &user : nullptr,
                  std::stoul(optional(o, "max-retries", "10")));
    if (std::rename(staging.c_str(), folder.c_str()) != 0) {
        removeTree(staging);
        throw std::runtime_error("cannot move the new token into slot " + need(o, "slot"));
    }
    std::cout << "slot " << need(o, "slot") << ": token \"" << label << "\" serial "
              << TokenState::load(folder).serial << "\n";
    return 0;
}

int commandList(const std::string& root, const Options&) {
    for (CK_SLOT_ID slot = 0; slot < kSlotCount; ++slot) {
        const std::string folder = slotFolder(root, slot);
        if (TokenState::existsIn(folder)) {
            const TokenState s = TokenState::load(folder);
            std::cout << "slot " << slot << ": \"" << s.label << "\" serial " << s.serial
                      << (s.user.locked() ? " (user PIN locked)" : "") << "\n";
        }
    }
    for (const std::string& name : listFolder(shelfFolder(root))) {
        const std::string folder = shelfFolder(root) + "/" + name;
        if (TokenState::existsIn(folder)) {
            std::cout << "shelf: \"" << TokenState::load(folder).label << "\" serial " << name
                      << "\n";
        }
    }
    return 0;
}

int commandRemove(const std::string& root, const Options& o) {
    const std::string folder = slotFolder(root, slotOf(o));
    if (!TokenState::existsIn(folder)) {
        throw std::runtime_error("slot " + need(o, "slot") + " is empty");
    }
    const std::string serial = TokenState::load(folder).serial;
    makePrivateDirs(shelfFolder(root));
    const std::string target = shelfFolder(root) + "/" + serial;
    if (std::rename(folder.c_str(), target.c_str()) != 0) {
        throw std::runtime_error("cannot move the token to the shelf");
    }
    std::cout << "token " << serial << " removed from slot " << need(o, "slot") << "\n";
    return 0;
}

int commandInsert(const std::string& root, const Options& o) {
    const std::string serial = need(o, "serial");
    if (serial.find('/') != std::string::npos || serial.find("..") != std::string::npos) {
        throw std::runtime_error("bad serial");
    }
    const std::string source = shelfFolder(root) + "/" + serial;
    const std::string folder = slotFolder(root, slotOf(o));
    if (!TokenState::existsIn(source)) {
        throw std::runtime_error("no token " + serial + " on the shelf");
    }
    if (isDirectory(folder)) {
        throw std::runtime_error("slot " + need(o, "slot") + " is not empty");
    }
    if (std::rename(source.c_str(), folder.c_str()) != 0) {
        throw std::runtime_error("cannot move the token into the slot");
    }
    std::cout << "token " << serial << " inserted into slot " << need(o, "slot") << "\n";
    return 0;
}

int commandImportCert(const std::string& root, const Options& o) {
    Token token = openWithPin(root, o);
    const Bytes pem = readAll(need(o, "file"));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (x == nullptr) {
        throw std::runtime_error("not a PEM certificate");
    }
    auto der = [](auto fn, auto* obj) {
        unsigned char* buf = nullptr;
        const int len = fn(obj, &buf);
        Bytes out(buf, buf + (len > 0 ? len : 0));
        OPENSSL_free(buf);
        return out;
    };
    Attributes a;
    a.setUlong(CKA_CLASS, CKO_CERTIFICATE);
    a.setUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    a.setBool(CKA_TOKEN, true);
    a.set(CKA_VALUE, der(i2d_X509, x));
    a.set(CKA_SUBJECT, der(i2d_X509_NAME, X509_get_subject_name(x)));
    a.set(CKA_ISSUER, der(i2d_X509_NAME, X509_get_issuer_name(x)));
    a.set(CKA_SERIAL_NUMBER, der(i2d_ASN1_INTEGER, X509_get_serialNumber(x)));
    a.set(CKA_ID, idOf(o));
    a.set(CKA_LABEL, toBytes(optional(o, "label")));
    a.setUlong(CKA_CERTIFICATE_CATEGORY, std::stoul(optional(o, "category", "1")));
    X509_free(x);
    store(token, std::move(a), object_rules::Origin::Created);
    std::cout << "certificate stored\n";
    return 0;
}

int commandImportKey(const std::string& root, const Options& o) {
    Token token = openWithPin(root, o);
    const Bytes pem = readAll(need(o, "file"));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (raw == nullptr) {
        throw std::runtime_error("not a PEM private key (RSA or EC)");
    }
    const openssl::EvpPkeyPtr key(raw);
    Attributes pub;
    Attributes priv;
    for (Attributes* a : {&pub, &priv}) {
        a->setBool(CKA_TOKEN, true);
        a->set(CKA_ID, idOf(o));
        a->set(CKA_LABEL, toBytes(optional(o, "label")));
    }
    pub.setUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    priv.setUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    if (EVP_PKEY_is_a(key.get(), "RSA")) {
        for (Attributes* a : {&pub, &priv}) {
            a->setUlong(CKA_KEY_TYPE, CKK_RSA);
        }
        rsa_family::setKeyAttributes(EVP_PKEY_get0_RSA(key.get()), pub, priv);
        priv.setBool(CKA_DECRYPT, true);
        pub.setBool(CKA_ENCRYPT, true);
    } else if (EVP_PKEY_is_a(key.get(), "EC")) {
        char group[80] = {};
        size_t len = 0;
        ossl::check(EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                                   sizeof group, &len));
        char oidText[80] = {};
        OBJ_obj2txt(oidText, sizeof oidText, OBJ_nid2obj(OBJ_sn2nid(group)), 1);
        const Bytes params = oidToDer(oidText);
        Bytes point(256);
        ossl::check(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                    point.data(), point.size(), &len));
        point.resize(len);
        for (Attributes* a : {&pub, &priv}) {
            a->setUlong(CKA_KEY_TYPE, CKK_EC);
            a->set(CKA_EC_PARAMS, params);
        }
        pub.set(CKA_EC_POINT, ec_family::wrapOctetString(point));
        priv.set(CKA_VALUE, ossl::pkeyBn(key.get(), OSSL_PKEY_PARAM_PRIV_KEY,
                                         (EVP_PKEY_get_bits(key.get()) + 7) / 8));
        priv.setBool(CKA_DERIVE, true);
    } else {
        throw std::runtime_error("only RSA and EC keys can be imported from PEM");
    }
    key_import::checkKeyMaterial(pub);
    key_import::checkKeyMaterial(priv);
    storePair(token, std::move(pub), std::move(priv), object_rules::Origin::Created);
    std::cout << "key pair stored\n";
    return 0;
}

int commandGenGost(const std::string& root, const Options& o) {
    Token token = openWithPin(root, o);
    refuseTakenKeyId(token, idOf(o), optional(o, "id"));
    const std::string type = optional(o, "type", "2012-256");
    CK_MECHANISM_TYPE mech = CKM_GOSTR3410_KEY_PAIR_GEN;
    std::string paramSet = "1.2.643.2.2.35.1";
    std::string hash = "1.2.643.7.1.1.2.2";
    if (type == "2001") {
        hash = "1.2.643.2.2.30.1";
    } else if (type == "2012-512") {
        mech = CKM_TV_GOSTR3410_512_KEY_PAIR_GEN;
        paramSet = "1.2.643.7.1.2.1.2.1";
        hash = "1.2.643.7.1.1.2.3";
    } else if (type != "2012-256") {
        throw std::runtime_error("--type is 2001, 2012-256 or 2012-512");
    }
    paramSet = optional(o, "paramset", paramSet);
    Attributes pub;
    Attributes priv;
    pub.setUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    priv.setUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    for (Attributes* a : {&pub, &priv}) {
        a->setBool(CKA_TOKEN, true);
        a->set(CKA_ID, idOf(o));
        a->set(CKA_LABEL, toBytes(optional(o, "label")));
        a->set(CKA_GOSTR3410_PARAMS, oidToDer(paramSet));
        a->set(CKA_GOSTR3411_PARAMS, oidToDer(hash));
    }
    priv.setBool(CKA_DERIVE, o.count("exchange") != 0);
    gost_family::generate(mech, pub, priv);
    pub.setUlong(CKA_KEY_GEN_MECHANISM, mech);
    priv.setUlong(CKA_KEY_GEN_MECHANISM, mech);
    const std::string cn = optional(o, "cert");
    Bytes certDer;
    if (!cn.empty()) {
        Attributes fullPriv = priv;
        fullPriv.setUlong(CKA_CLASS, CKO_PRIVATE_KEY);
        certDer = makeGostTestCertificate(pub, fullPriv, cn, std::stoi(optional(o, "days", "365")));
    }
    storePair(token, pub, priv, object_rules::Origin::Generated);
    std::cout << "GOST " << type << " key pair stored\n";
    if (!certDer.empty()) {
        const unsigned char* p = certDer.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
        if (x == nullptr) {
            throw std::runtime_error("certificate does not decode");
        }
        Attributes c;
        c.setUlong(CKA_CLASS, CKO_CERTIFICATE);
        c.setUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
        c.setBool(CKA_TOKEN, true);
        c.set(CKA_VALUE, certDer);
        unsigned char* buf = nullptr;
        const int len = i2d_X509_NAME(X509_get_subject_name(x), &buf);
        c.set(CKA_SUBJECT, Bytes(buf, buf + (len > 0 ? len : 0)));
        OPENSSL_free(buf);
        c.set(CKA_ID, idOf(o));
        c.set(CKA_LABEL, toBytes(optional(o, "label")));
        c.setUlong(CKA_CERTIFICATE_CATEGORY, 1);
        store(token, std::move(c), object_rules::Origin::Created);
        const std::string out = optional(o, "cert-out");
        if (!out.empty()) {
            FILE* f = std::fopen(out.c_str(), "w");
            if (f == nullptr || PEM_write_X509(f, x) != 1) {
                if (f != nullptr) {
                    std::fclose(f);
                }
                X509_free(x);
                throw std::runtime_error("cannot write " + out);
            }
            std::fclose(f);
        }
        X509_free(x);
        std::cout << "self-signed certificate stored\n";
    }
    return 0;
}

}  // namespace softtoken
