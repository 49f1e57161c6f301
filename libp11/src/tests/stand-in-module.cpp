// The stand-in module's function list and its sound answers.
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

StandInModule* g_module = nullptr;

CK_RV initialize(CK_VOID_PTR) {
    return CKR_OK;
}
CK_RV finalize(CK_VOID_PTR) {
    return CKR_OK;
}
CK_RV getSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    return g_module->getSlotList(present, list, count);
}
CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    return g_module->getSlotInfo(slot, info);
}
CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    return g_module->getTokenInfo(slot, info);
}
CK_RV openSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
    *session = 1;
    return CKR_OK;
}
CK_RV closeSession(CK_SESSION_HANDLE) {
    return CKR_OK;
}
CK_RV closeAllSessions(CK_SLOT_ID) {
    return CKR_OK;
}
CK_RV findObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR search, CK_ULONG count) {
    return g_module->findObjectsInit(search, count);
}
CK_RV findObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG most,
                  CK_ULONG_PTR found) {
    return g_module->findObjects(objects, most, found);
}
CK_RV findObjectsFinal(CK_SESSION_HANDLE) {
    return CKR_OK;
}
CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count) {
    return g_module->getAttributeValue(object, attributes, count);
}
CK_RV profileControl(CK_SLOT_ID slot, CK_ULONG code, CK_VOID_PTR data) {
    return g_module->profileControl(slot, code, data);
}

// Entries the driven calls never reach stay empty: a call through one is a fault of the test.
CK_FUNCTION_LIST makeList() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = initialize;
    list.C_Finalize = finalize;
    list.C_GetSlotList = getSlotList;
    list.C_GetSlotInfo = getSlotInfo;
    list.C_GetTokenInfo = getTokenInfo;
    list.C_OpenSession = openSession;
    list.C_CloseSession = closeSession;
    list.C_CloseAllSessions = closeAllSessions;
    list.C_FindObjectsInit = findObjectsInit;
    list.C_FindObjects = findObjects;
    list.C_FindObjectsFinal = findObjectsFinal;
    list.C_GetAttributeValue = getAttributeValue;
    return list;
}

CK_FUNCTION_LIST g_list = makeList();
TV_FUNCTION_LIST_EXTENDED g_extended = [] {
    TV_FUNCTION_LIST_EXTENDED list{};
    list.C_EX_ProfileControl = profileControl;
    return list;
}();

void padded(CK_UTF8CHAR* field, size_t width, const char* text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text, std::min(width, std::strlen(text)));
}

// Little-endian bytes of a number, width bytes, as GOST values travel.
StandInModule::Bytes littleEndian(const BIGNUM* number, int width) {
    StandInModule::Bytes bytes(static_cast<size_t>(width));
    BN_bn2lebinpad(number, bytes.data(), width);
    return bytes;
}

// The curve's generator as a public value: a point the library must accept.
StandInModule::Bytes gost512PublicValue() {
    const openssl::EcGroupPtr group(
        gost_curve_new_group(NID_id_tc26_gost_3410_2012_512_paramSetA, false));
    const openssl::BignumPtr x(BN_new());
    const openssl::BignumPtr y(BN_new());
    if (!group || !x || !y ||
        !EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(),
                                         y.get(), nullptr)) {
        std::abort();
    }
    StandInModule::Bytes value = littleEndian(x.get(), 64);
    const StandInModule::Bytes high = littleEndian(y.get(), 64);
    value.insert(value.end(), high.begin(), high.end());
    return value;
}

StandInModule::Bytes selfSignedDer() {
    const openssl::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const openssl::X509Ptr certificate(X509_new());
    if (!key || !certificate) {
        std::abort();
    }
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("stand-in"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_set_pubkey(certificate.get(), key.get());
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        std::abort();
    }
    const int size = i2d_X509(certificate.get(), nullptr);
    StandInModule::Bytes der(static_cast<size_t>(size));
    unsigned char* cursor = der.data();
    i2d_X509(certificate.get(), &cursor);
    return der;
}

bool matches(const StandInModule::Object& object, const CK_ATTRIBUTE* search, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto found = object.find(search[i].type);
        const auto* wanted = static_cast<const unsigned char*>(search[i].pValue);
        if (found == object.end() || found->second.size() != search[i].ulValueLen ||
            !std::equal(found->second.begin(), found->second.end(), wanted)) {
            return false;
        }
    }
    return true;
}

std::vector<StandInModule::Object> sampleObjects() {
    using Bytes = StandInModule::Bytes;
    using Object = StandInModule::Object;
    const auto ulongOf = StandInModule::ulongBytes;
    const auto textOf = StandInModule::textBytes;
    std::vector<Object> objects;
    const Bytes yes{CK_TRUE};
    const Bytes no{CK_FALSE};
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
        if (keyClass == CKO_PUBLIC_KEY) {
            key[CKA_VALUE] = gost512PublicValue();
        }
        objects.push_back(std::move(key));
    }
    Bytes modulus(256, 0xC5);
    modulus.back() = 0x01;
    for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        objects.push_back({{CKA_CLASS, ulongOf(keyClass)},
                           {CKA_KEY_TYPE, ulongOf(CKK_RSA)},
                           {CKA_ID, textOf("rsa-1")},
                           {CKA_MODULUS, modulus},
                           {CKA_PUBLIC_EXPONENT, Bytes{0x01, 0x00, 0x01}}});
    }
    objects.push_back({{CKA_CLASS, ulongOf(CKO_CERTIFICATE)},
                       {CKA_CERTIFICATE_TYPE, ulongOf(CKC_X_509)},
                       {CKA_ID, id},
                       {CKA_LABEL, textOf("certificate")},
                       {CKA_CERTIFICATE_CATEGORY, ulongOf(1)},
                       {CKA_VALUE, selfSignedDer()}});
    return objects;
}

}  // namespace

StandInModule::StandInModule() {
    g_module = this;
    Object features;
    features[CKA_CLASS] = ulongBytes(CKO_HW_FEATURE);
    features[CKA_HW_FEATURE_TYPE] = ulongBytes(CKH_TV_TOKEN_FEATURES);
    for (CK_ATTRIBUTE_TYPE word :
         {CKA_TV_HW_SM_MODE, CKA_TV_HW_ATTR_80003003, CKA_TV_HW_INTERFACES, CKA_TV_HW_BIO}) {
        features[word] = ulongBytes(0);
    }
    for (CK_ATTRIBUTE_TYPE flag :
         {CKA_TV_HW_SM, CKA_TV_HW_EXTERNAL_AUTH, CKA_TV_HW_CUSTOM_PIN, CKA_TV_HW_ATTR_80003008,
          CKA_TV_HW_ATTR_80003009, CKA_TV_HW_TLS_PROFILE, CKA_TV_HW_FKN}) {
        features[flag] = Bytes{0};
    }
    features[CKA_TV_HW_VENDOR_MODEL_NAME] = textBytes("stand-in");
    addObject(std::move(features));
}

StandInModule::~StandInModule() {
    g_module = nullptr;
}

PKCS11_CTX* StandInModule::newContext() {
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    if (ctx != nullptr) {
        PRIVCTX(ctx)->method = &g_list;
        PRIVCTX(ctx)->extended = &g_extended;
    }
    return ctx;
}

CK_OBJECT_HANDLE StandInModule::addObject(Object attributes) {
    m_objects.push_back(std::move(attributes));
    return m_objects.size();
}

void StandInModule::addSampleObjects() {
    // Made once: a fuzz target adds them for every input.
    static const std::vector<Object> sample = sampleObjects();
    m_objects.insert(m_objects.end(), sample.begin(), sample.end());
}

StandInModule::Bytes StandInModule::ulongBytes(CK_ULONG value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    return Bytes(bytes, bytes + sizeof value);
}

StandInModule::Bytes StandInModule::textBytes(const char* text) {
    return Bytes(text, text + std::strlen(text));
}

CK_RV StandInModule::getSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (list != nullptr) {
        if (*count < 1) {
            *count = 1;
            return CKR_BUFFER_TOO_SMALL;
        }
        list[0] = 0;
    }
    *count = 1;
    return CKR_OK;
}

CK_RV StandInModule::getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    if (slot != 0) {
        return CKR_SLOT_ID_INVALID;
    }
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
    return CKR_OK;
}

CK_RV StandInModule::findObjectsInit(CK_ATTRIBUTE_PTR search, CK_ULONG count) {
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
    *found = 0;
    while (*found < most && m_next < m_found.size()) {
        objects[(*found)++] = m_found[m_next++];
    }
    return CKR_OK;
}

CK_RV StandInModule::getAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                                       CK_ULONG count) {
    if (object == 0 || object > m_objects.size()) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    const Object& held = m_objects[object - 1];
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = attributes[i];
        const auto value = held.find(attribute.type);
        if (value == held.end()) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (attribute.pValue == nullptr) {
            attribute.ulValueLen = value->second.size();
        } else if (attribute.ulValueLen < value->second.size()) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            std::copy(value->second.begin(), value->second.end(),
                      static_cast<unsigned char*>(attribute.pValue));
            attribute.ulValueLen = value->second.size();
        }
    }
    return rv;
}

CK_RV StandInModule::profileControl(CK_SLOT_ID, CK_ULONG code, CK_VOID_PTR data) {
    if (code == TV_PROFILE_GET_LIST) {
        auto* list = static_cast<TV_PROFILE_LIST*>(data);
        if (list->pValues != nullptr && list->ulCount >= 1) {
            list->pValues[0] = 1;
        }
        list->ulCount = 1;
        return CKR_OK;
    }
    return code == TV_PROFILE_SELECT ? CKR_OK : CKR_ARGUMENTS_BAD;
}
