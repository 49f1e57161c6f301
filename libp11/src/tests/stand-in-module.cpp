// The stand-in module's function lists, its token, objects and lists, and their sound answers.
#include "stand-in-module.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gost-common/gost_curves.h"
#include "libp11-int.h"
#include "tv/openssl_handles.h"

namespace {

// The module that every C entry below forwards to; the constructor sets it and the destructor
// clears it, so only the most recently constructed module receives calls, and entries must not be
// reached while no module exists.
StandInModule* g_module = nullptr;

using Answer = StandInModule::Answer;
using Operating = StandInModule::Operating;

// Each entry asks the module's enter() first, so a test can make any call fail.
#define STAND_IN_ENTER(name)                           \
    if (const CK_RV refused = g_module->enter(name)) { \
        return refused;                                \
    }

// Entry points are free functions because a PKCS#11 function list holds plain C function pointers;
// arguments the module does not use are left unnamed.
CK_RV initialize(CK_VOID_PTR) {
    STAND_IN_ENTER("Initialize");
    return CKR_OK;
}
CK_RV finalize(CK_VOID_PTR) {
    STAND_IN_ENTER("Finalize");
    return CKR_OK;
}
CK_RV getSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    STAND_IN_ENTER("GetSlotList");
    return g_module->getSlotList(present, list, count);
}
CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    STAND_IN_ENTER("GetSlotInfo");
    return g_module->getSlotInfo(slot, info);
}
CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    STAND_IN_ENTER("GetTokenInfo");
    return g_module->getTokenInfo(slot, info);
}
CK_RV getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    STAND_IN_ENTER("GetMechanismList");
    return g_module->getMechanismList(slot, list, count);
}
CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    STAND_IN_ENTER("GetMechanismInfo");
    return g_module->getMechanismInfo(slot, type, info);
}
// Every session gets handle 1, and no entry looks at its session handle, so all sessions share the
// one search cursor held in the module.
CK_RV openSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    STAND_IN_ENTER("OpenSession");
    *session = 1;
    return CKR_OK;
}
CK_RV closeSession(CK_SESSION_HANDLE) {
    STAND_IN_ENTER("CloseSession");
    return CKR_OK;
}
CK_RV closeAllSessions(CK_SLOT_ID) {
    STAND_IN_ENTER("CloseAllSessions");
    return CKR_OK;
}
// The session always reads as a logged-in read/write user session, whether or not login was
// called.
CK_RV getSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR info) {
    STAND_IN_ENTER("GetSessionInfo");
    *info = CK_SESSION_INFO{0, CKS_RW_USER_FUNCTIONS, CKF_RW_SESSION | CKF_SERIAL_SESSION, 0};
    return CKR_OK;
}
CK_RV login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
    STAND_IN_ENTER("Login");
    return CKR_OK;
}
CK_RV logout(CK_SESSION_HANDLE) {
    STAND_IN_ENTER("Logout");
    return CKR_OK;
}
CK_RV destroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object) {
    STAND_IN_ENTER("DestroyObject");
    return g_module->destroyObject(object);
}
CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count) {
    STAND_IN_ENTER("GetAttributeValue");
    return g_module->getAttributeValue(object, attributes, count);
}
CK_RV findObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR search, CK_ULONG count) {
    STAND_IN_ENTER("FindObjectsInit");
    return g_module->findObjectsInit(search, count);
}
CK_RV findObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG most,
                  CK_ULONG_PTR found) {
    STAND_IN_ENTER("FindObjects");
    return g_module->findObjects(objects, most, found);
}
CK_RV findObjectsFinal(CK_SESSION_HANDLE) {
    STAND_IN_ENTER("FindObjectsFinal");
    return CKR_OK;
}
CK_RV encryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    STAND_IN_ENTER("EncryptInit");
    return g_module->operationInit(Operating::Encrypting, mechanism, key);
}
CK_RV encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out,
              CK_ULONG_PTR outLength) {
    STAND_IN_ENTER("Encrypt");
    // The caller's bytes are copied into a vector because operationOutput takes its input as
    // Bytes.
    const StandInModule::Bytes input(in, in + inLength);
    return g_module->operationOutput(Answer::Encrypted, &input, out, outLength);
}
CK_RV decryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    STAND_IN_ENTER("DecryptInit");
    return g_module->operationInit(Operating::Decrypting, mechanism, key);
}
CK_RV decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out,
              CK_ULONG_PTR outLength) {
    STAND_IN_ENTER("Decrypt");
    const StandInModule::Bytes input(in, in + inLength);
    return g_module->operationOutput(Answer::Decrypted, &input, out, outLength);
}
CK_RV digestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism) {
    STAND_IN_ENTER("DigestInit");
    return g_module->operationInit(Operating::Digesting, mechanism, CK_INVALID_HANDLE);
}
CK_RV digest(CK_SESSION_HANDLE, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out,
             CK_ULONG_PTR outLength) {
    STAND_IN_ENTER("Digest");
    const StandInModule::Bytes input(in, in + inLength);
    return g_module->operationOutput(Answer::Digest, &input, out, outLength);
}
CK_RV digestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR data, CK_ULONG length) {
    STAND_IN_ENTER("DigestUpdate");
    return g_module->operationUpdate(data, length);
}
CK_RV digestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
    STAND_IN_ENTER("DigestFinal");
    // Passes a null input, unlike digest, whose data goes along with the call.
    return g_module->operationOutput(Answer::Digest, nullptr, out, outLength);
}
CK_RV signInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    STAND_IN_ENTER("SignInit");
    return g_module->operationInit(Operating::Signing, mechanism, key);
}
CK_RV sign(CK_SESSION_HANDLE, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out,
           CK_ULONG_PTR outLength) {
    STAND_IN_ENTER("Sign");
    const StandInModule::Bytes input(in, in + inLength);
    return g_module->operationOutput(Answer::Signature, &input, out, outLength);
}
CK_RV unwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrapping,
                CK_BYTE_PTR wrapped, CK_ULONG wrappedLength, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                CK_OBJECT_HANDLE_PTR key) {
    STAND_IN_ENTER("UnwrapKey");
    return g_module->unwrapKey(mechanism, unwrapping, wrapped, wrappedLength, templ, count, key);
}
CK_RV deriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base,
                CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    STAND_IN_ENTER("DeriveKey");
    return g_module->deriveKey(mechanism, base, templ, count, key);
}
CK_RV generateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR out, CK_ULONG length) {
    STAND_IN_ENTER("GenerateRandom");
    // The bytes come from outputOf over empty input and are copied straight into out, which must
    // hold length bytes.
    const StandInModule::Bytes bytes = StandInModule::outputOf({}, length, 0);
    std::copy(bytes.begin(), bytes.end(), out);
    return CKR_OK;
}
CK_RV getTokenInfoExtended(CK_SLOT_ID slot, TV_TOKEN_INFO_EXTENDED_PTR info) {
    STAND_IN_ENTER("EX_GetTokenInfoExtended");
    return g_module->getTokenInfoExtended(slot, info);
}
CK_RV getJournal(CK_SLOT_ID slot, CK_BYTE_PTR journal, CK_ULONG_PTR length) {
    STAND_IN_ENTER("EX_GetJournal");
    return g_module->getJournal(slot, journal, length);
}
CK_RV profileControl(CK_SLOT_ID slot, CK_ULONG code, CK_VOID_PTR data) {
    STAND_IN_ENTER("EX_ProfileControl");
    return g_module->profileControl(slot, code, data);
}

#undef STAND_IN_ENTER

// Entries a caller may call but the tests do not reach: a module that does not offer a function
// still fills its entry.
template <typename... Arguments>
CK_RV notSupported(Arguments...) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Entries no caller calls stay empty: a call through one is a fault of the test.
CK_FUNCTION_LIST makeList() {
    // Value-initialisation leaves every entry not assigned below as a null pointer.
    CK_FUNCTION_LIST list{};
    // Reports Cryptoki interface version 2.40.
    list.version = {2, 40};
    list.C_GetInfo = notSupported;
    list.C_InitPIN = notSupported;
    list.C_SetPIN = notSupported;
    list.C_CreateObject = notSupported;
    list.C_SetAttributeValue = notSupported;
    list.C_GenerateKey = notSupported;
    list.C_GenerateKeyPair = notSupported;
    list.C_WaitForSlotEvent = notSupported;
    list.C_Initialize = initialize;
    list.C_Finalize = finalize;
    list.C_GetSlotList = getSlotList;
    list.C_GetSlotInfo = getSlotInfo;
    list.C_GetTokenInfo = getTokenInfo;
    list.C_GetMechanismList = getMechanismList;
    list.C_GetMechanismInfo = getMechanismInfo;
    list.C_OpenSession = openSession;
    list.C_CloseSession = closeSession;
    list.C_CloseAllSessions = closeAllSessions;
    list.C_GetSessionInfo = getSessionInfo;
    list.C_Login = login;
    list.C_Logout = logout;
    list.C_DestroyObject = destroyObject;
    list.C_GetAttributeValue = getAttributeValue;
    list.C_FindObjectsInit = findObjectsInit;
    list.C_FindObjects = findObjects;
    list.C_FindObjectsFinal = findObjectsFinal;
    list.C_EncryptInit = encryptInit;
    list.C_Encrypt = encrypt;
    list.C_DecryptInit = decryptInit;
    list.C_Decrypt = decrypt;
    list.C_DigestInit = digestInit;
    list.C_Digest = digest;
    list.C_DigestUpdate = digestUpdate;
    list.C_DigestFinal = digestFinal;
    list.C_SignInit = signInit;
    list.C_Sign = sign;
    list.C_UnwrapKey = unwrapKey;
    list.C_DeriveKey = deriveKey;
    list.C_GenerateRandom = generateRandom;
    return list;
}

// Templates only: each module copies both lists in its constructor, so emptying an entry in one
// module never changes the lists later modules start from.
CK_FUNCTION_LIST g_list = makeList();
// Built by an immediately invoked lambda; the extended list reports version 1.0 and leaves every
// entry it does not assign null.
TV_FUNCTION_LIST_EXTENDED g_extended = [] {
    TV_FUNCTION_LIST_EXTENDED list{};
    list.version = {1, 0};
    list.C_EX_FormatToken = notSupported;
    list.C_EX_UnblockUserPIN = notSupported;
    list.C_EX_GetTokenInfoExtended = getTokenInfoExtended;
    list.C_EX_GetJournal = getJournal;
    list.C_EX_ProfileControl = profileControl;
    return list;
}();

void padded(CK_UTF8CHAR* field, size_t width, const char* text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text, std::min(width, std::strlen(text)));
}

// Little-endian bytes of a number, width bytes, as GOST values travel.
StandInModule::Bytes littleEndian(const BIGNUM* number, int width) {
    // Zero-pads at the high end: the number 0x0102 with width 4 gives 02 01 00 00.
    StandInModule::Bytes bytes(static_cast<size_t>(width));
    BN_bn2lebinpad(number, bytes.data(), width);
    return bytes;
}

// Twice the curve's generator as a public value: a point the library must accept.
StandInModule::Bytes gost512PublicValue() {
    const openssl::EcGroupPtr group(
        gost_curve_new_group(NID_id_tc26_gost_3410_2012_512_paramSetA, false));
    const openssl::EcPointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
    const openssl::BignumPtr x(BN_new());
    const openssl::BignumPtr y(BN_new());
    // Any failure aborts the process, since the sample objects cannot be built without this point.
    if (!point || !x || !y ||
        !EC_POINT_dbl(group.get(), point.get(), EC_GROUP_get0_generator(group.get()), nullptr) ||
        !EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), nullptr)) {
        std::abort();
    }
    // X then Y, each 64 little-endian bytes, giving a 128-byte value.
    StandInModule::Bytes value = littleEndian(x.get(), 64);
    const StandInModule::Bytes high = littleEndian(y.get(), 64);
    value.insert(value.end(), high.begin(), high.end());
    return value;
}

// P-256's generator as CKA_EC_POINT: the DER OCTET STRING of the uncompressed point.
StandInModule::Bytes p256Point() {
    const openssl::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    // 65 bytes: the uncompressed-form prefix byte plus 32 bytes each for X and Y.
    unsigned char point[65];
    if (!group || EC_POINT_point2oct(group.get(), EC_GROUP_get0_generator(group.get()),
                                     POINT_CONVERSION_UNCOMPRESSED, point, sizeof point,
                                     nullptr) != sizeof point) {
        std::abort();
    }
    // Tag 0x04 and a one-byte length of 65 (short form, below 128), then the point: 67 bytes in
    // all.
    StandInModule::Bytes der{0x04, sizeof point};
    der.insert(der.end(), point, point + sizeof point);
    return der;
}

StandInModule::Bytes selfSignedDer() {
    // A new key on each call, so the certificate bytes differ between processes; addSampleObjects
    // builds them only once per process.
    const openssl::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const openssl::X509Ptr certificate(X509_new());
    if (!key || !certificate) {
        std::abort();
    }
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("stand-in"), -1, -1, 0);
    // An issuer equal to the subject, together with signing by the certified key below, makes the
    // certificate self-signed.
    X509_set_issuer_name(certificate.get(), name);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from now for one day (86400 seconds).
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_set_pubkey(certificate.get(), key.get());
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        std::abort();
    }
    // The first call with a null buffer only measures; the second writes and advances its pointer
    // argument, so a copy of der.data() is passed.
    const int size = i2d_X509(certificate.get(), nullptr);
    StandInModule::Bytes der(static_cast<size_t>(size));
    unsigned char* cursor = der.data();
    i2d_X509(certificate.get(), &cursor);
    return der;
}

// Every search attribute must be present with exactly the same bytes; an empty search matches
// every object except destroyed ones, which destroyObject leaves as empty maps.
bool matches(const StandInModule::Object& object, const CK_ATTRIBUTE* search, CK_ULONG count) {
    if (object.empty()) {
        return false;  // destroyed
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto found = object.find(search[i].type);
        const auto* wanted = static_cast<const unsigned char*>(search[i].pValue);
        // Sizes are compared first, so std::equal never reads past the caller's value.
        if (found == object.end() || found->second.size() != search[i].ulValueLen ||
            !std::equal(found->second.begin(), found->second.end(), wanted)) {
            return false;
        }
    }
    return true;
}

// Objects in order: a binary-file data object, GOST private and public keys, RSA private and
// public keys, a certificate, EC private and public keys and a secret key; after the constructor's
// feature object they take handles 2 to 10 when added to a fresh module.
std::vector<StandInModule::Object> sampleObjects() {
    using Bytes = StandInModule::Bytes;
    using Object = StandInModule::Object;
    const auto ulongOf = StandInModule::ulongBytes;
    const auto textOf = StandInModule::textBytes;
    std::vector<Object> objects;
    const Bytes yes{CK_TRUE};
    const Bytes no{CK_FALSE};
    // Shared by the GOST key pair and the certificate, so they can be paired by CKA_ID.
    const Bytes id = textOf("key-1");
    objects.push_back({{CKA_CLASS, ulongOf(CKO_DATA)},
                       {CKA_TOKEN, yes},
                       {CKA_PRIVATE, no},
                       {CKA_APPLICATION, textOf(TV_BINARY_FILE_APPLICATION)},
                       {CKA_LABEL, textOf("notes")},
                       {CKA_VALUE, textOf("a binary file")}});
    const Bytes tc26_512A = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};
    for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        Object key = {{CKA_CLASS, ulongOf(keyClass)},
                      {CKA_KEY_TYPE, ulongOf(CKK_TV_GOSTR3410_512)},
                      {CKA_ID, id},
                      {CKA_LABEL, textOf("gost key")},
                      {CKA_GOSTR3410_PARAMS, tc26_512A}};
        // Only the public half carries CKA_VALUE; the private half holds class, type, ID, label
        // and parameters alone.
        if (keyClass == CKO_PUBLIC_KEY) {
            key[CKA_VALUE] = gost512PublicValue();
        }
        objects.push_back(std::move(key));
    }
    // 256 bytes give a 2048-bit modulus, since 0xC5 has its top bit set; the final byte 0x01 makes
    // it odd.
    Bytes modulus(256, 0xC5);
    modulus.back() = 0x01;
    // Both halves carry the same modulus and the exponent 65537 (01 00 01).
    for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        objects.push_back({{CKA_CLASS, ulongOf(keyClass)},
                           {CKA_KEY_TYPE, ulongOf(CKK_RSA)},
                           {CKA_ID, textOf("rsa-1")},
                           {CKA_LABEL, textOf("rsa key")},
                           {CKA_MODULUS, modulus},
                           {CKA_PUBLIC_EXPONENT, Bytes{0x01, 0x00, 0x01}}});
    }
    objects.push_back({{CKA_CLASS, ulongOf(CKO_CERTIFICATE)},
                       {CKA_CERTIFICATE_TYPE, ulongOf(CKC_X_509)},
                       {CKA_ID, id},
                       {CKA_LABEL, textOf("certificate")},
                       {CKA_CERTIFICATE_CATEGORY, ulongOf(1)},
                       {CKA_VALUE, selfSignedDer()}});
    const Bytes prime256v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        Object key = {{CKA_CLASS, ulongOf(keyClass)},
                      {CKA_KEY_TYPE, ulongOf(CKK_EC)},
                      {CKA_ID, textOf("ec-1")},
                      {CKA_LABEL, textOf("ec key")},
                      {CKA_EC_PARAMS, prime256v1}};
        // As with the GOST pair, only the public half gets its point.
        if (keyClass == CKO_PUBLIC_KEY) {
            key[CKA_EC_POINT] = p256Point();
        }
        objects.push_back(std::move(key));
    }
    // A 32-byte (256-bit) GOST 28147 key whose ID no other object shares.
    objects.push_back({{CKA_CLASS, ulongOf(CKO_SECRET_KEY)},
                       {CKA_KEY_TYPE, ulongOf(CKK_GOST28147)},
                       {CKA_LABEL, textOf("secret")},
                       {CKA_ID, textOf("sec")},
                       {CKA_VALUE, Bytes(32, 0x5A)}});
    return objects;
}

}  // namespace

// Copies both list templates into this module, registers it as the target of every entry, then
// adds the hardware feature object, which therefore always has handle 1.
StandInModule::StandInModule() : m_list(g_list), m_extended(g_extended) {
    g_module = this;
    Object features;
    features[CKA_CLASS] = ulongBytes(CKO_HW_FEATURE);
    features[CKA_HW_FEATURE_TYPE] = ulongBytes(CKH_TV_TOKEN_FEATURES);
    // Word-valued features hold a CK_ULONG zero, while the flag features below hold a single zero
    // byte, the size of a CK_BBOOL.
    for (CK_ATTRIBUTE_TYPE word :
         {CKA_TV_HW_SM_MODE, CKA_TV_HW_ATTR_80003003, CKA_TV_HW_INTERFACES, CKA_TV_HW_BIO}) {
        features[word] = ulongBytes(0);
    }
    for (CK_ATTRIBUTE_TYPE flag :
         {CKA_TV_HW_SM, CKA_TV_HW_EXTERNAL_AUTH, CKA_TV_HW_CUSTOM_PIN, CKA_TV_HW_ATTR_80003008,
          CKA_TV_HW_ATTR_80003009, CKA_TV_HW_FKN}) {
        features[flag] = Bytes{0};
    }
    // Of the flags, only the TLS profile is set.
    features[CKA_TV_HW_TLS_PROFILE] = Bytes{1};
    features[CKA_TV_HW_VENDOR_MODEL_NAME] = textBytes("stand-in");
    addObject(std::move(features));
}

StandInModule::~StandInModule() {
    // Later entry calls then find no module.
    g_module = nullptr;
}

CK_FUNCTION_LIST* StandInModule::functionList() {
    return &m_list;
}

TV_FUNCTION_LIST_EXTENDED* StandInModule::extendedList() {
    return &m_extended;
}

// Writes a null pointer over one entry of this module's own copy, at entry.offset within the plain
// or vendor list, and records the pair so lacks() can report it; the shared templates stay whole.
void StandInModule::emptyEntry(const tv::p11::Entry& entry, bool vendor) {
    void* list = vendor ? static_cast<void*>(&m_extended) : static_cast<void*>(&m_list);
    std::memset(static_cast<char*>(list) + entry.offset, 0, sizeof(void (*)()));
    m_emptied.emplace_back(entry.offset, vendor);
}

// True when any entry of set was emptied in the same list: an offset emptied in the other list
// does not count, since the recorded pair includes vendor.
bool StandInModule::lacks(const tv::p11::Entries& set, bool vendor) const {
    return std::any_of(set.begin(), set.end(), [&](const tv::p11::Entry& entry) {
        return std::find(m_emptied.begin(), m_emptied.end(),
                         std::make_pair(entry.offset, vendor)) != m_emptied.end();
    });
}

// Binds the context straight to this module's lists, with an empty module path, instead of loading
// a library; the lists are members, so the module must outlive the context. On a failed bind the
// context is freed and null returned.
PKCS11_CTX* StandInModule::newContext() {
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    if (ctx != nullptr && pkcs11_bind_module(ctx, &m_list, &m_extended, std::string()) != 0) {
        PKCS11_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Handles are 1-based positions in m_objects: the new object's handle is the size after the push.
// Destroyed objects keep their slot, so handles never shift.
CK_OBJECT_HANDLE StandInModule::addObject(Object attributes) {
    m_objects.push_back(std::move(attributes));
    return m_objects.size();
}

// The first object whose class and label both match wins, returned as index plus one; 0,
// CK_INVALID_HANDLE, means none. Destroyed objects hold no class and never match.
CK_OBJECT_HANDLE StandInModule::handleOf(CK_OBJECT_CLASS objectClass, const char* label) const {
    const Bytes wantedClass = ulongBytes(objectClass);
    const Bytes wantedLabel = textBytes(label);
    for (size_t i = 0; i < m_objects.size(); ++i) {
        const auto cls = m_objects[i].find(CKA_CLASS);
        const auto text = m_objects[i].find(CKA_LABEL);
        if (cls != m_objects[i].end() && cls->second == wantedClass && text != m_objects[i].end() &&
            text->second == wantedLabel) {
            return i + 1;
        }
    }
    return CK_INVALID_HANDLE;
}

// An empty result covers both a missing object and a missing attribute; callers cannot tell them
// apart.
StandInModule::Bytes StandInModule::valueOf(CK_OBJECT_CLASS objectClass, const char* label,
                                            CK_ATTRIBUTE_TYPE type) const {
    const CK_OBJECT_HANDLE handle = handleOf(objectClass, label);
    if (handle == CK_INVALID_HANDLE) {
        return {};
    }
    const auto found = m_objects[handle - 1].find(type);
    return found != m_objects[handle - 1].end() ? found->second : Bytes{};
}

void StandInModule::addSampleObjects() {
    // Made once: a fuzz target adds them for every input.
    static const std::vector<Object> sample = sampleObjects();
    // A second call appends another copy under new handles; handleOf still returns the first.
    m_objects.insert(m_objects.end(), sample.begin(), sample.end());
}

// The CK_ULONG's bytes in host order, as PKCS#11 ulong attributes hold them: sizeof(CK_ULONG)
// bytes, 8 on common 64-bit Unix systems.
StandInModule::Bytes StandInModule::ulongBytes(CK_ULONG value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    return Bytes(bytes, bytes + sizeof value);
}

// The bytes of text without its terminating NUL, as PKCS#11 text attributes carry them.
StandInModule::Bytes StandInModule::textBytes(const char* text) {
    return Bytes(text, text + std::strlen(text));
}

StandInModule::Bytes StandInModule::journal() {
    return textBytes("2024-01-01 signed 1 document; 2024-01-02 signed 2 documents");
}

// As written the result is rv unchanged and length stays as computed; every list, found-objects
// and attribute answer passes through here with its kind, attribute type and room.
CK_RV StandInModule::answer(Answer, CK_ULONG, CK_ULONG, CK_ULONG&, CK_RV rv) {
    return rv;
}

// Lets every entry proceed.
CK_RV StandInModule::enter(const char*) {
    return CKR_OK;
}

void StandInModule::made(Answer, Bytes&) {}

namespace {

// A list of `values` into the caller's room (what fits when it is short), its count through the
// module's answer().
template <typename Value>
CK_RV answerList(StandInModule& module, Answer where, const std::vector<Value>& values, Value* list,
                 CK_ULONG_PTR count) {
    // A null list asks only for the count, so no room is offered.
    const CK_ULONG room = list != nullptr ? *count : 0;
    CK_RV rv = CKR_OK;
    if (list != nullptr) {
        std::copy_n(values.begin(), std::min<size_t>(room, values.size()), list);
        // A short buffer gets what fits: three values with room for two copy two and return
        // CKR_BUFFER_TOO_SMALL, while count still reports all three.
        rv = room < values.size() ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    CK_ULONG length = values.size();
    // answer() may change both the reported length and the result before count is written.
    rv = module.answer(where, 0, room, length, rv);
    *count = length;
    return rv;
}

}  // namespace

CK_RV StandInModule::getSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    // One slot, ID 0, whatever present asks for.
    return answerList(*this, Answer::SlotList, std::vector<CK_SLOT_ID>{0}, list, count);
}

CK_RV StandInModule::getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                                      CK_ULONG_PTR count) {
    if (slot != 0) {
        return CKR_SLOT_ID_INVALID;
    }
    return answerList(*this, Answer::MechanismList, mechanisms(), list, count);
}

CK_RV StandInModule::getJournal(CK_SLOT_ID slot, CK_BYTE_PTR out, CK_ULONG_PTR length) {
    if (slot != 0) {
        return CKR_SLOT_ID_INVALID;
    }
    return answerList(*this, Answer::Journal, journal(), out, length);
}

CK_RV StandInModule::profileControl(CK_SLOT_ID slot, CK_ULONG code, CK_VOID_PTR data) {
    if (slot != 0) {
        return CKR_SLOT_ID_INVALID;
    }
    // The module offers profiles 1 and 2, in that order.
    const std::vector<CK_ULONG> profiles{1, 2};
    if (code == TV_PROFILE_GET_LIST) {
        auto* list = static_cast<TV_PROFILE_LIST*>(data);
        const CK_RV rv =
            answerList(*this, Answer::ProfileList, profiles, list->pValues, &list->ulCount);
        // Only a filling call, not a count query, sets how many values TV_PROFILE_SELECT reads
        // back.
        if (list->pValues != nullptr) {
            m_profilesAnswered = list->ulCount;
        }
        return rv;
    }
    if (code == TV_PROFILE_SELECT) {
        // The list as read: a module takes back as many values as it last said it has, so a
        // caller that kept a count past its buffer is read past it.
        const auto* chosen = static_cast<const CK_ULONG*>(data);
        std::vector<CK_ULONG> handedBack;
        // Reads m_profilesAnswered values from data: with no list filled yet, nothing is read, the
        // empty result differs from {1, 2} and the call returns CKR_ARGUMENTS_BAD.
        for (CK_ULONG i = 0; i < m_profilesAnswered; ++i) {
            handedBack.push_back(chosen[i]);
        }
        return handedBack == profiles ? CKR_OK : CKR_ARGUMENTS_BAD;
    }
    // Any other code is refused.
    return CKR_ARGUMENTS_BAD;
}

CK_RV StandInModule::getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    if (slot != 0) {
        return CKR_SLOT_ID_INVALID;
    }
    // Zeroed first, so fields not set below, such as the version numbers, read as 0.
    std::memset(info, 0, sizeof *info);
    padded(info->slotDescription, sizeof info->slotDescription, "stand-in slot");
    padded(info->manufacturerID, sizeof info->manufacturerID, TV_MANUFACTURER_ID);
    info->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    return CKR_OK;
}

CK_RV StandInModule::getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (slot != 0) {
        return CKR_SLOT_ID_INVALID;
    }
    std::memset(info, 0, sizeof *info);
    padded(info->label, sizeof info->label, "stand-in token");
    padded(info->manufacturerID, sizeof info->manufacturerID, TV_MANUFACTURER_ID);
    padded(info->model, sizeof info->model, "stand-in");
    padded(info->serialNumber, sizeof info->serialNumber, "0001");
    info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_RNG;
    info->ulMinPinLen = 6;
    info->ulMaxPinLen = 32;
    info->hardwareVersion = {2, 0};
    return CKR_OK;
}

CK_RV StandInModule::getTokenInfoExtended(CK_SLOT_ID slot, TV_TOKEN_INFO_EXTENDED_PTR info) {
    if (slot != 0) {
        return CKR_SLOT_ID_INVALID;
    }
    // The caller must set ulSizeofThis to the structure's size before the call; any other size is
    // refused before info is written.
    if (info->ulSizeofThis != sizeof *info) {
        return CKR_ARGUMENTS_BAD;
    }
    // Clearing wipes ulSizeofThis too, so it is written back.
    std::memset(info, 0, sizeof *info);
    info->ulSizeofThis = sizeof *info;
    info->ulTokenType = TV_TOKEN_TYPE_ONYX;
    info->ulFirmwareRevision = 32;
    info->ulFlags = TV_TOKEN_FLAGS_JOURNAL | TV_TOKEN_FLAGS_USER_CHANGE_USER_PIN;
    info->ulMaxUserPinRetries = 10;
    info->ulUserPinRetriesLeft = 10;
    info->ulFreeMemory = 65536;
    return CKR_OK;
}

CK_RV StandInModule::findObjectsInit(CK_ATTRIBUTE_PTR search, CK_ULONG count) {
    // The matches are collected here, once: objects destroyed later still come out of findObjects.
    // Starting a search drops any unfinished one, as there is only one cursor.
    m_found.clear();
    m_next = 0;
    for (size_t i = 0; i < m_objects.size(); ++i) {
        if (matches(m_objects[i], search, count)) {
            m_found.push_back(i + 1);
        }
    }
    return CKR_OK;
}

CK_RV StandInModule::findObjects(CK_OBJECT_HANDLE_PTR objects, CK_ULONG most, CK_ULONG_PTR found) {
    CK_ULONG length = 0;
    // Hands out at most most handles, continuing from m_next: three matches read with most 2 give
    // 2, then 1, then 0.
    while (length < most && m_next < m_found.size()) {
        objects[length++] = m_found[m_next++];
    }
    const CK_RV rv = answer(Answer::FoundObjects, 0, most, length, CKR_OK);
    *found = length;
    return rv;
}

CK_RV StandInModule::getAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                                       CK_ULONG count) {
    // Handle 0, a handle past the end, or a destroyed object's handle is refused.
    if (object == 0 || object > m_objects.size() || m_objects[object - 1].empty()) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    const Object& held = m_objects[object - 1];
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = attributes[i];
        // A null pValue asks only for the length, so it offers no room.
        const CK_ULONG room = attribute.pValue != nullptr ? attribute.ulValueLen : 0;
        const auto value = held.find(attribute.type);
        CK_RV one = CKR_OK;
        // A missing attribute or a short buffer reports CK_UNAVAILABLE_INFORMATION as its length.
        CK_ULONG length = CK_UNAVAILABLE_INFORMATION;
        if (value == held.end()) {
            one = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (attribute.pValue == nullptr) {
            length = value->second.size();
        } else if (room < value->second.size()) {
            one = CKR_BUFFER_TOO_SMALL;
        } else {
            std::copy(value->second.begin(), value->second.end(),
                      static_cast<unsigned char*>(attribute.pValue));
            length = value->second.size();
        }
        one = answer(Answer::AttributeValue, attribute.type, room, length, one);
        attribute.ulValueLen = length;
        // Every attribute is processed; the call returns the last non-OK status, and CKR_OK only
        // when all succeeded.
        if (one != CKR_OK) {
            rv = one;
        }
    }
    return rv;
}

CK_RV StandInModule::destroyObject(CK_OBJECT_HANDLE object) {
    if (object == 0 || object > m_objects.size() || m_objects[object - 1].empty()) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    // Clearing rather than erasing keeps later handles valid; the empty object then fails every
    // lookup and search.
    m_objects[object - 1].clear();
    return CKR_OK;
}
