#include "util_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "certificate_object.h"
#include "ck_error.h"
#include "ec_family.h"
#include "file_util.h"
#include "gost-common/gost_key_params.h"
#include "gost_family.h"
#include "gost_math.h"
#include "key_import.h"
#include "object_rules.h"
#include "oid_util.h"
#include "ossl.h"
#include "rsa_family.h"
#include "staging_folders.h"
#include "storage_paths.h"
#include "test_certificate.h"
#include "token.h"
#include "token_places.h"
#include "tv/command_line.h"
#include "tv/command_output.h"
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

// A whole number from low to high (fallback when the option is absent); anything else is a
// wrong command line.
unsigned long numberOf(const Options& o, const std::string& key, unsigned long low,
                       unsigned long high, const char* fallback = nullptr) {
    const std::string text = fallback != nullptr ? optional(o, key, fallback) : need(o, key);
    const bool digits = !text.empty() && text.size() <= 9 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long value = digits ? std::stoul(text) : 0;
    if (!digits || value < low || value > high) {
        throw UsageError("--" + key + " must be a whole number from " + std::to_string(low) +
                         " to " + std::to_string(high));
    }
    return value;
}

// The names of the codes a command can end with; others go by number.
std::string codeName(CK_RV rv) {
    static const std::map<CK_RV, const char*> names = {
        {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
        {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
        {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
        {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
        {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
        {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
        {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
        {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
        {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
        {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    };
    const auto it = names.find(rv);
    if (it != names.end()) {
        return it->second;
    }
    char number[32];
    std::snprintf(number, sizeof number, "CKR 0x%08lx", rv);
    return number;
}

CK_SLOT_ID slotOf(const Options& o) {
    return numberOf(o, "slot", 0, kSlotCount - 1);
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
    CK_RV rv = CKR_OK;
    try {
        // The token counts a try before it checks the PIN and gives it back when the PIN is
        // right: a signal in between would spend a try of the right PIN.
        const tv::files::UninterruptedSteps counted;
        rv = token.login(CKU_USER, pinOf(o, "pin"));
    } catch (const CkError& e) {
        const std::string limited = tv::files::descriptorLimitProblem();
        if (e.rv() != CKR_DEVICE_REMOVED || !limited.empty()) {
            throw std::runtime_error("cannot log in to slot " + need(o, "slot") + ": " +
                                     (limited.empty() ? failureText(e) : limited));
        }
        throw std::runtime_error("the token in slot " + need(o, "slot") +
                                 " was taken out, replaced or damaged meanwhile (" + folder +
                                 "/token.json)");
    }
    const PinRecord& user = token.state().user;
    switch (rv) {
        case CKR_OK:
            return token;
        case CKR_PIN_INCORRECT: {
            const unsigned long left = user.retriesLeft();
            throw std::runtime_error(left == 0 ? "user PIN rejected; it is locked now"
                                               : "user PIN rejected: " + std::to_string(left) +
                                                     (left == 1 ? " try left" : " tries left"));
        }
        case CKR_PIN_LOCKED:
            throw std::runtime_error("user PIN is locked");
        case CKR_PIN_LEN_RANGE:
            throw std::runtime_error("user PIN must be " +
                                     std::to_string(token.state().minUserPinLen) + " to " +
                                     std::to_string(kMaxPinLen) + " bytes; no try was counted");
        case CKR_USER_PIN_NOT_INITIALIZED:
            throw std::runtime_error("the token in slot " + need(o, "slot") + " has no user PIN");
        default:
            throw std::runtime_error("login refused (" + codeName(rv) + ")");
    }
}

// A folder under the token root; one that cannot be made names the setting that moves the root.
void makeFolderUnder(const std::string& root, const std::string& path) {
    try {
        makePrivateDirs(path);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) + " (tokens are kept in " + root +
                                 "; TV_SOFTTOKEN_DIR names another folder)");
    }
}

// A shelf folder is named by a token's serial: a plain name within the shelf.
bool isShelfName(const std::string& name) {
    return !name.empty() && name != "." && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos;
}

// The --id given, empty when there is none.
Bytes idOf(const Options& o) {
    Bytes id;
    try {
        id = fromHex(optional(o, "id"));
    } catch (const std::invalid_argument&) {
    }
    if (id.empty() && o.count("id") != 0) {
        throw UsageError("--id must be one or more bytes in hexadecimal");
    }
    return id;
}

// A --paramset of the token's GOST curves, of the size the --type needs.
void checkParamSet(const std::string& oid, size_t size, const std::string& type) {
    gost::Curve curve;
    try {
        curve = gost::curveFromParams(oidToDer(oid));
    } catch (const std::exception&) {
        throw UsageError("--paramset " + oid +
                         " is not the OID of a GOST R 34.10 parameter set that the token knows");
    }
    if (curve.size != size) {
        throw UsageError("--paramset " + oid + " is a parameter set of " +
                         std::to_string(curve.size * 8) + "-bit keys, not of --type " + type);
    }
}

// Key and certificate files to import: a few kilobytes.
constexpr size_t kMaxInputFile = 1024 * 1024;

// The certificate as PEM into the command's certificate file.
void writeCertificate(tv::files::CommandOutput& out, X509* x) {
    const openssl::BioPtr pem(BIO_new(BIO_s_mem()));
    char* text = nullptr;
    if (!pem || PEM_write_bio_X509(pem.get(), x) != 1) {
        throw std::runtime_error("cannot encode the certificate for " + out.target());
    }
    const long length = BIO_get_mem_data(pem.get(), &text);
    out.writeAndCommit(text, static_cast<size_t>(length));
}

// A key or certificate file to import, named in what is wrong with it.
Bytes readImported(const std::string& path, const char* what) {
    Bytes pem = readNamedFile(path, kMaxInputFile);
    if (pem.empty()) {
        throw std::runtime_error(path + ": the file is empty, not " + std::string(what));
    }
    return pem;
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

// What a command tells of the change it made: written at once, and a change made all the same
// when it cannot be.
void confirm(const std::string& text) {
    tv::cli::printConfirmation(kProgram, text);
}

// An object stored; a signal waits until it is, so no temporary file of it is left behind.
CK_OBJECT_HANDLE store(Token& token, Attributes attrs, object_rules::Origin origin) {
    object_rules::completeNewObject(attrs, origin);
    const tv::files::UninterruptedSteps storing;
    return token.objects().add(std::move(attrs), 0);
}

// A key pair as one step, as C_GenerateKeyPair stores it; a signal waits until both are stored.
std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> storePair(Token& token, Attributes pub,
                                                        Attributes priv,
                                                        object_rules::Origin origin) {
    object_rules::completeNewObject(pub, origin);
    object_rules::completeNewObject(priv, origin);
    const tv::files::UninterruptedSteps storing;
    return token.objects().addPair(std::move(pub), std::move(priv), 0);
}

}  // namespace

std::string failureText(const std::exception& failure) {
    const auto* ck = dynamic_cast<const CkError*>(&failure);
    return ck == nullptr ? failure.what()
                         : std::string(failure.what()) + " (" + codeName(ck->rv()) + ")";
}

int commandCreate(const std::string& root, const Options& o) {
    const std::string folder = slotFolder(root, slotOf(o));
    if (isDirectory(folder)) {
        throw std::runtime_error("slot " + need(o, "slot") + " already holds a token");
    }
    const std::string given = optional(o, "label", "Tavinel soft token");
    std::string label;
    try {
        label = tokenLabel(given);
    } catch (const std::invalid_argument&) {
    }
    if (label != given) {  // also one cut inside its last letter: the user's is whole
        throw UsageError(
            "--label must be UTF-8 text of at most 32 bytes, without control characters");
    }
    const CK_ULONG maxRetries = numberOf(o, "max-retries", 1, 255, "10");
    const Pin so = pinOf(o, "so-pin");
    const bool withUser = o.count("pin") != 0 || o.count("pin-env") != 0;
    const Pin user = withUser ? pinOf(o, "pin") : Pin();
    if (so.size() < 6 || so.size() > kMaxPinLen ||
        (withUser && (user.size() < 6 || user.size() > kMaxPinLen))) {
        throw std::runtime_error("PINs are 6 to 32 bytes");
    }
    makeFolderUnder(root, root);
    // Made aside, in a new folder of an unpredictable name, and moved in whole, so a running
    // module never sees a half-made token; the lock keeps other commands from taking the folder
    // for a killed one's. A signal waits from the folder to the move: none is left behind.
    const StagingLock staged(root);
    const tv::files::UninterruptedSteps wholeToken;
    const std::string staging = makeStagingFolder(root);
    try {
        Token::create(staging, label, so, withUser ? &user : nullptr, maxRetries);
    } catch (...) {
        const std::string limited = tv::files::descriptorLimitProblem();
        removeTree(staging);
        if (!limited.empty()) {
            throw std::runtime_error("cannot make the token for slot " + need(o, "slot") + ": " +
                                     limited);
        }
        throw;
    }
    if (std::rename(staging.c_str(), folder.c_str()) != 0) {
        removeTree(staging);
        throw std::runtime_error("cannot move the new token into slot " + need(o, "slot"));
    }
    confirm("slot " + need(o, "slot") + ": token \"" + label + "\" serial " +
            TokenState::load(folder).serial + "\n");
    return 0;
}

int commandList(const std::string& root, const Options&) {
    bool found = false;
    bool unusable = false;
    // A token that cannot be used is told with its file and why; the others are listed all the
    // same.
    auto load = [&](const std::string& where, const std::string& folder, TokenState& state) {
        if (!TokenState::existsIn(folder)) {
            return false;
        }
        found = true;
        try {
            state = TokenState::load(folder);
            return true;
        } catch (const std::exception& e) {
            unusable = true;
            std::cerr << "softtoken-util: " << where << ": cannot use token file " << e.what()
                      << "\n";
            return false;
        }
    };
    for (CK_SLOT_ID slot = 0; slot < kSlotCount; ++slot) {
        TokenState s;
        if (load("slot " + std::to_string(slot), slotFolder(root, slot), s)) {
            std::cout << "slot " << slot << ": \"" << printableText(s.label, kMaxLabelBytes)
                      << "\" serial " << printableText(s.serial);
            if (s.user.locked()) {
                std::cout << " (user PIN locked)";
            } else if (s.user.isSet() && s.user.retriesLeft() < s.user.maxRetries()) {
                std::cout << " (user PIN: " << s.user.retriesLeft()
                          << (s.user.retriesLeft() == 1 ? " try left)" : " tries left)");
            }
            std::cout << "\n";
        }
    }
    for (const std::string& name : listFolder(shelfFolder(root))) {
        TokenState s;
        if (load("shelf " + name, shelfFolder(root) + "/" + name, s)) {
            std::cout << "shelf: \"" << printableText(s.label, kMaxLabelBytes) << "\" serial "
                      << printableText(name) << "\n";
        }
    }
    if (!found) {
        std::cout << "no tokens in " << root << " (TV_SOFTTOKEN_DIR names another folder)\n";
    }
    return unusable ? 1 : 0;
}

int commandRemove(const std::string& root, const Options& o) {
    const std::string folder = slotFolder(root, slotOf(o));
    if (!TokenState::existsIn(folder)) {
        throw std::runtime_error("slot " + need(o, "slot") + " is empty");
    }
    // A token that cannot be used goes to the shelf all the same, under a new name.
    std::string serial;
    std::string problem;
    try {
        serial = TokenState::load(folder).serial;
    } catch (const std::exception& e) {
        problem = e.what();
    }
    const std::string name = isShelfName(serial) ? serial : "token-" + newInstanceId();
    makeFolderUnder(root, shelfFolder(root));
    const std::string target = shelfFolder(root) + "/" + name;
    // Taken out under the token's lock: a module's write in progress ends first, and one that
    // follows finds the token gone. A lock no one can take (a FIFO in its place) keeps every
    // writer out as well.
    std::optional<FolderLock> lock;
    try {
        lock.emplace(folder);
    } catch (const StorageError&) {
    }
    if (std::rename(folder.c_str(), target.c_str()) != 0) {
        throw std::runtime_error("cannot move the token to the shelf as " + target + ": " +
                                 std::strerror(errno));
    }
    if (!problem.empty()) {
        confirm("token in slot " + need(o, "slot") + " cannot be used (" + problem +
                "); moved to the shelf as " + name + "\n");
    } else {
        confirm("token " + serial + " removed from slot " + need(o, "slot") +
                (name != serial ? "; moved to the shelf as " + name : "") + "\n");
    }
    return 0;
}

int commandInsert(const std::string& root, const Options& o) {
    const std::string serial = need(o, "serial");
    if (!isShelfName(serial)) {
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
    confirm("token " + serial + " inserted into slot " + need(o, "slot") + "\n");
    return 0;
}

int commandImportCert(const std::string& root, const Options& o) {
    const Bytes id = idOf(o);
    const CK_ULONG category = numberOf(o, "category", 0, 3, "1");
    Token token = openWithPin(root, o);
    const std::string file = need(o, "file");
    const Bytes pem = readImported(file, "a PEM certificate");
    const openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const openssl::X509Ptr x(
        bio != nullptr ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (x == nullptr) {
        throw std::runtime_error(file + ": not a PEM certificate");
    }
    store(token, certificateObject(x.get(), id, optional(o, "label"), category),
          object_rules::Origin::Created);
    confirm("certificate stored\n");
    return 0;
}

int commandImportKey(const std::string& root, const Options& o) {
    const Bytes id = idOf(o);
    Token token = openWithPin(root, o);
    const std::string file = need(o, "file");
    const Bytes pem = readImported(file, "a PEM private key");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // No pass phrase is asked for (OpenSSL's own prompt would wait at the terminal).
    bool encrypted = false;
    const auto noPassPhrase = [](char*, int, int, void* asked) {
        *static_cast<bool*>(asked) = true;
        return -1;
    };
    EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio, nullptr, noPassPhrase, &encrypted);
    BIO_free(bio);
    if (encrypted) {
        throw std::runtime_error(need(o, "file") +
                                 ": an encrypted key (softtoken-util asks for no pass phrase); "
                                 "decrypt it first, as openssl pkey -in FILE -out PLAIN.pem does");
    }
    if (raw == nullptr) {
        throw std::runtime_error(file + ": not a PEM private key (RSA or EC)");
    }
    const openssl::EvpPkeyPtr key(raw);
    Attributes pub;
    Attributes priv;
    for (Attributes* a : {&pub, &priv}) {
        a->setBool(CKA_TOKEN, true);
        a->set(CKA_ID, id);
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
    confirm("key pair stored\n");
    return 0;
}

int commandGenGost(const std::string& root, const Options& o) {
    // The whole command line is checked, and the certificate file opened, before the PIN is tried
    // and anything is stored.
    const Bytes id = idOf(o);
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
        throw UsageError("--type is 2001, 2012-256 or 2012-512");
    }
    paramSet = optional(o, "paramset", paramSet);
    checkParamSet(paramSet, mech == CKM_TV_GOSTR3410_512_KEY_PAIR_GEN ? 64 : 32, type);
    const std::string cn = optional(o, "cert");
    const int algorithm = type == "2001"       ? NID_id_GostR3410_2001
                          : type == "2012-512" ? NID_id_GostR3410_2012_512
                                               : NID_id_GostR3410_2012_256;
    if (!cn.empty() && !gost_key_params_allowed(algorithm, OBJ_txt2nid(paramSet.c_str()))) {
        throw UsageError("--paramset " + paramSet + " carries no --type " + type +
                         " key in a certificate");
    }
    for (const char* needsCert : {"cert-out", "days"}) {
        if (cn.empty() && o.count(needsCert) != 0) {
            throw UsageError(std::string("--") + needsCert + " needs --cert");
        }
    }
    const int days = static_cast<int>(numberOf(o, "days", 1, 36500, "365"));
    const std::string certPath = optional(o, "cert-out");
    refuseTokenPlaces(root, certPath);
    std::optional<tv::files::CommandOutput> certOut;
    if (!certPath.empty()) {
        certOut.emplace(certPath);
    }
    Token token = openWithPin(root, o);
    refuseTakenKeyId(token, id, optional(o, "id"));
    Attributes pub;
    Attributes priv;
    pub.setUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    priv.setUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    for (Attributes* a : {&pub, &priv}) {
        a->setBool(CKA_TOKEN, true);
        a->set(CKA_ID, id);
        a->set(CKA_LABEL, toBytes(optional(o, "label")));
        a->set(CKA_GOSTR3410_PARAMS, oidToDer(paramSet));
        a->set(CKA_GOSTR3411_PARAMS, oidToDer(hash));
    }
    priv.setBool(CKA_DERIVE, o.count("exchange") != 0);
    gost_family::generate(mech, pub, priv);
    pub.setUlong(CKA_KEY_GEN_MECHANISM, mech);
    priv.setUlong(CKA_KEY_GEN_MECHANISM, mech);
    Bytes certDer;
    openssl::X509Ptr x;
    if (!cn.empty()) {
        Attributes fullPriv = priv;
        fullPriv.setUlong(CKA_CLASS, CKO_PRIVATE_KEY);
        certDer = makeGostTestCertificate(pub, fullPriv, cn, days);
        const unsigned char* p = certDer.data();
        x.reset(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
        if (x == nullptr) {
            throw std::runtime_error("certificate does not decode");
        }
    }
    // From the key pair on the token to its certificate and certificate file a signal waits:
    // nothing is left half made.
    const tv::files::UninterruptedSteps allOfIt;
    const auto pair = storePair(token, pub, priv, object_rules::Origin::Generated);
    std::vector<CK_OBJECT_HANDLE> stored = {pair.first, pair.second};
    try {
        if (x != nullptr) {
            stored.push_back(store(token, certificateObject(x.get(), id, optional(o, "label"), 1),
                                   object_rules::Origin::Created));
            if (certOut) {
                writeCertificate(*certOut, x.get());
            }
        }
    } catch (...) {
        // All of it or nothing: a key without the certificate asked for is not left behind.
        for (const CK_OBJECT_HANDLE handle : stored) {
            token.objects().remove(handle);
        }
        throw;
    }
    confirm("GOST " + type + " key pair stored\n" +
            (x != nullptr ? "self-signed certificate stored\n" : ""));
    return 0;
}

}  // namespace softtoken
