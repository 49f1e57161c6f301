// The vendor hardware-feature object, single-attribute reads and attribute template builders.
#include <cstring>
#include <vector>

#include <openssl/bn.h>

#include "libp11-int.h"
#include "p11_attr.h"
#include "tv/pkcs11_answers.h"

namespace {

// One C_GetAttributeValue, the place every read of the library goes through. Some modules answer
// CKR_OK with a length past the buffer they were given, having written only what fits, or with
// no length at all: neither is a value, so the caller never reads or writes past its buffer by
// it. `exact`: each value must fill its buffer (fixed-width words and flags).
CK_RV readAttributes(CK_FUNCTION_LIST* method, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     CK_ATTRIBUTE* attributes, CK_ULONG count, bool exact) {
    // The call overwrites each ulValueLen with the module's answer, so the offered buffer sizes
    // are kept for the checks that follow.
    std::vector<CK_ULONG> rooms(count);
    for (CK_ULONG i = 0; i < count; ++i) {
        rooms[i] = attributes[i].ulValueLen;
    }
    CK_RV rv = method->C_GetAttributeValue(session, object, attributes, count);
    // Checking stops at the first bad attribute, whose code becomes the result although the module
    // answered CKR_OK. With exact, the room is passed as both bounds, so a word offered
    // sizeof(CK_ULONG) bytes must be answered with exactly that length.
    for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) {
        rv = tv::p11::checkAttribute(attributes[i], rooms[i]);
        if (rv == CKR_OK && exact) {
            rv = tv::p11::checkAnsweredSize(attributes[i].ulValueLen, rooms[i], rooms[i]);
        }
    }
    return rv;
}

// Single reads are not exact: a variable-length value may be shorter than its buffer, and the
// answered length tells how much was written.
CK_RV readAttribute(CK_FUNCTION_LIST* method, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE& attribute) {
    return readAttributes(method, session, object, &attribute, 1, false);
}

}  // namespace

// Finds the one hardware-feature object of type CKH_TV_TOKEN_FEATURES through the slot's session,
// reads its words and flags in one exact call, then the model name on its own, which a token may
// lack. Without a session, or with no such object, it returns -1 with nothing raised.
int PKCS11_get_hw_feature_info(PKCS11_SLOT* slot, PKCS11_hw_feature_info* info) {
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    if (!priv->haveSession) {
        return -1;
    }
    PKCS11_CTX* ctx = priv->parent;
    CK_OBJECT_CLASS featureClass = CKO_HW_FEATURE;
    CK_HW_FEATURE_TYPE featureType = CKH_TV_TOKEN_FEATURES;
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &featureClass, sizeof featureClass},
        {CKA_HW_FEATURE_TYPE, &featureType, sizeof featureType},
    };
    CK_RV rv = CRYPTOKI_call(ctx, C_FindObjectsInit(priv->session, search, 2));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    // One handle of room; checkAnswered tests the count the module reports against that room.
    rv = CRYPTOKI_call(ctx, C_FindObjects(priv->session, &object, 1, &found));
    if (rv == CKR_OK) {
        rv = tv::p11::checkAnswered(found, 1);
    }
    // The search is always finished, even after C_FindObjects failed, so the session is not left
    // inside a find; the first error is the one raised.
    const CK_RV finalRv = CRYPTOKI_call(ctx, C_FindObjectsFinal(priv->session));
    if (rv == CKR_OK) {
        rv = finalRv;
    }
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    if (found == 0) {
        return -1;
    }

    // Word attributes are CK_ULONG on this platform; the record keeps 32 bits of each.
    CK_ULONG words[4] = {};
    CK_BYTE flags[7] = {};
    CK_ATTRIBUTE fixed[] = {
        {CKA_TV_HW_SM_MODE, &words[0], sizeof(CK_ULONG)},
        {CKA_TV_HW_ATTR_80003003, &words[1], sizeof(CK_ULONG)},
        {CKA_TV_HW_INTERFACES, &words[2], sizeof(CK_ULONG)},
        {CKA_TV_HW_BIO, &words[3], sizeof(CK_ULONG)},
        {CKA_TV_HW_SM, &flags[0], 1},
        {CKA_TV_HW_EXTERNAL_AUTH, &flags[1], 1},
        {CKA_TV_HW_CUSTOM_PIN, &flags[2], 1},
        {CKA_TV_HW_ATTR_80003008, &flags[3], 1},
        {CKA_TV_HW_ATTR_80003009, &flags[4], 1},
        {CKA_TV_HW_TLS_PROFILE, &flags[5], 1},
        {CKA_TV_HW_FKN, &flags[6], 1},
    };
    CK_FUNCTION_LIST* method = PRIVCTX(ctx)->method;
    // Exact, because the buffers start at zero: a short answer would leave part of a word or flag
    // as zero and look like a real value.
    rv = readAttributes(method, priv->session, object, fixed, 11, true);
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    // Only the low 32 bits of each CK_ULONG word are kept.
    info->smMode = static_cast<uint32_t>(words[0]);
    info->attribute80003003 = static_cast<uint32_t>(words[1]);
    info->interfaces = static_cast<uint32_t>(words[2]);
    info->bio = static_cast<uint32_t>(words[3]);
    info->sm = flags[0];
    info->externalAuth = flags[1];
    info->customPin = flags[2];
    info->attribute80003008 = flags[3];
    info->attribute80003009 = flags[4];
    info->tlsProfile = flags[5];
    info->fkn = flags[6];

    // Zeroed first so that the bytes past a shorter answer read as zeros.
    std::memset(info->vendorModelName, 0, sizeof info->vendorModelName);
    CK_ATTRIBUTE name = {CKA_TV_HW_VENDOR_MODEL_NAME, info->vendorModelName,
                         sizeof info->vendorModelName};
    rv = readAttribute(method, priv->session, object, name);
    if (rv != CKR_OK) {
        // A failed read may have written part of the buffer; it is cleared so no partial name
        // reaches the caller.
        std::memset(info->vendorModelName, 0, sizeof info->vendorModelName);
    }
    // A token without the name answers CKR_ATTRIBUTE_TYPE_INVALID with CK_UNAVAILABLE_INFORMATION
    // as the length; that is success with an empty name.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID && name.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return 0;
    }
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    // Clears what lies past the answered length, e.g. a 10-byte name leaves bytes 10 to 127 zero
    // even if the module wrote more.
    if (name.ulValueLen < sizeof info->vendorModelName) {
        std::memset(info->vendorModelName + name.ulValueLen, 0,
                    sizeof info->vendorModelName - name.ulValueLen);
    }
    return 0;
}

namespace {

// One read, or with no value the size query, whose answer is what the caller allocates: it must
// not be past the most of the value's kind.
int readOrAsk(CK_FUNCTION_LIST* method, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
              CK_ATTRIBUTE_TYPE type, tv::p11::Kind kind, void* value, size_t* size) {
    // The size in is the room offered; with a null value it is a size query and the room is not
    // used for writing.
    CK_ATTRIBUTE attribute = {type, value, static_cast<CK_ULONG>(*size)};
    const CK_RV rv = readAttribute(method, session, object, attribute);
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    // Only the size query is bounded by the most of the value's kind, since that answer is what
    // the caller allocates; a larger announced length is refused with the words naming the module,
    // instead of being passed on.
    if (value == nullptr) {
        if (const CK_RV most = tv::p11::checkAnnounced(kind, attribute.ulValueLen)) {
            P11err_answer(method, most,
                          tv::p11::pastMost("C_GetAttributeValue", kind, attribute.ulValueLen));
            return -1;
        }
    }
    *size = attribute.ulValueLen;
    return 0;
}

}  // namespace

// The kind that bounds a size query comes from the attribute type.
int pkcs11_getattr(CK_FUNCTION_LIST* method, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, void* value, size_t* size) {
    return readOrAsk(method, session, object, type, tv::p11::kindOf(type), value, size);
}

// Size query only: size is zeroed so no room is offered, and on success it holds the length
// announced by the module, already within the given kind's most.
int pkcs11_getattr_size(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                        tv::p11::Kind kind, size_t* size) {
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    *size = 0;
    return readOrAsk(PRIVCTX(SLOT2CTX(slot))->method, PRIVSLOT(slot)->session, object, type, kind,
                     nullptr, size);
}

// Reads through the token's slot session; size is the room in and the answered length out.
int pkcs11_getattr_var(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                       void* value, size_t* size) {
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    return pkcs11_getattr(PRIVCTX(SLOT2CTX(slot))->method, PRIVSLOT(slot)->session, object, type,
                          value, size);
}

// The size is taken by value, so the answered length is not handed back: only success or failure
// tells the caller anything.
int pkcs11_getattr_val(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                       void* value, size_t size) {
    return pkcs11_getattr_var(token, object, type, value, &size);
}

// Sets one attribute; when copy is given, also hands back a zero-terminated heap copy of the value
// for the cache, owned by the caller. `function` names the caller in the out-of-memory error, and
// the attribute stays set on the token when only the copy fails.
int pkcs11_setattr_copy(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                        const void* value, size_t length, unsigned char** copy,
                        const char* function) {
    CK_SESSION_HANDLE session;
    if (!pkcs11_need_session(token, &session)) {
        return -1;
    }
    CK_ATTRIBUTE attribute = {type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
    const CK_RV rv =
        CRYPTOKI_call(TOKEN2CTX(token), C_SetAttributeValue(session, object, &attribute, 1));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    if (copy == nullptr) {
        return 0;
    }
    // One byte more, zero: labels and subjects are cached as C strings, the value need not end in
    // a zero of its own.
    *copy = static_cast<unsigned char*>(OPENSSL_zalloc(length + 1));
    if (*copy == nullptr) {
        ERR_libp11_error_func(function, P11_R_NO_MEMORY, __FILE__, __LINE__);
        return -1;
    }
    if (length != 0) {
        std::memcpy(*copy, value, length);
    }
    return 0;
}

namespace {
// Turns a read into a BIGNUM. BN_bin2bn fills *bn when it is not null, otherwise a new number is
// returned through bn; a failed read was already raised by the reader.
int bignumFrom(int readResult, const unsigned char* buffer, size_t size, BIGNUM** bn) {
    if (readResult != 0) {
        return -1;
    }
    // A length of CK_UNAVAILABLE_INFORMATION carries no value and is raised as
    // CKR_ATTRIBUTE_TYPE_INVALID.
    if (size == CK_UNAVAILABLE_INFORMATION) {
        P11err(0, CKR_ATTRIBUTE_TYPE_INVALID);
        return -1;
    }
    BIGNUM* result = BN_bin2bn(buffer, static_cast<int>(size), *bn);
    if (result == nullptr) {
        P11err(0, P11_R_NO_MEMORY);
        return -1;
    }
    *bn = result;
    return 0;
}
}  // namespace

// The value must fit 1024 bytes, that is numbers of up to 8192 bits; a longer one is a failed read
// and -1.
int pkcs11_getattr_bn(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                      BIGNUM** bn) {
    unsigned char buffer[1024];
    size_t size = sizeof buffer;
    const int read = pkcs11_getattr_var(token, object, type, buffer, &size);
    return bignumFrom(read, buffer, size, bn);
}

// Reads through the key reference's own function list and session rather than a token's, with the
// type's kind bound applied as in pkcs11_getattr.
int pkcs11_ref_getattr(p11_key_ref* ref, CK_ATTRIBUTE_TYPE type, void* value, size_t* size) {
    return pkcs11_getattr(ref->session->functionList, ref->session->session, ref->object, type,
                          value, size);
}

int pkcs11_ref_getattr_bn(p11_key_ref* ref, CK_ATTRIBUTE_TYPE type, BIGNUM** bn) {
    unsigned char buffer[1024];
    size_t size = sizeof buffer;
    const int read = pkcs11_ref_getattr(ref, type, buffer, &size);
    return bignumFrom(read, buffer, size, bn);
}

// The entry owns a heap copy of data; an empty value still gets one byte so pValue is not null.
// When allocation fails the entry keeps a null value and zero length.
void pkcs11_addattr(CK_ATTRIBUTE* entry, CK_ATTRIBUTE_TYPE type, const void* data, size_t size) {
    entry->type = type;
    entry->pValue = OPENSSL_malloc(size == 0 ? 1 : size);
    entry->ulValueLen = entry->pValue != nullptr ? size : 0;
    if (entry->pValue != nullptr && size != 0) {
        std::memcpy(entry->pValue, data, size);
    }
}

void pkcs11_addattr_bool(CK_ATTRIBUTE* entry, CK_ATTRIBUTE_TYPE type, CK_BBOOL value) {
    pkcs11_addattr(entry, type, &value, sizeof value);
}

void pkcs11_addattr_int(CK_ATTRIBUTE* entry, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    pkcs11_addattr(entry, type, &value, sizeof value);
}

// A null text becomes an empty value.
void pkcs11_addattr_s(CK_ATTRIBUTE* entry, CK_ATTRIBUTE_TYPE type, const char* text) {
    pkcs11_addattr(entry, type, text, text != nullptr ? std::strlen(text) : 0);
}

// The i2d pattern: the first call with no output gives the size, the second writes through a
// cursor that it advances, so value keeps the start. Any failure or a size mismatch leaves the
// entry empty, with null value and zero length.
void pkcs11_addattr_obj(CK_ATTRIBUTE* entry, CK_ATTRIBUTE_TYPE type, pkcs11_i2d_fn encode,
                        const void* object) {
    entry->type = type;
    entry->pValue = nullptr;
    entry->ulValueLen = 0;
    const int size = encode(object, nullptr);
    if (size <= 0) {
        return;
    }
    auto* value = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(size)));
    if (value == nullptr) {
        return;
    }
    unsigned char* cursor = value;
    const int written = encode(object, &cursor);
    if (written != size) {
        OPENSSL_free(value);
        return;
    }
    entry->pValue = value;
    entry->ulValueLen = static_cast<CK_ULONG>(size);
}

// Frees from the last entry down and resets each, so zapping the same template again frees nothing
// twice.
void pkcs11_zap_attrs(CK_ATTRIBUTE* attributes, unsigned int count) {
    while (count-- > 0) {
        OPENSSL_free(attributes[count].pValue);
        attributes[count].pValue = nullptr;
        attributes[count].ulValueLen = 0;
    }
}

// No most is checked here, unlike the size query of readOrAsk. The length is written back before
// the result is tested, so after a failure it holds the length the module reported, e.g.
// CK_UNAVAILABLE_INFORMATION.
int PKCS11_get_key_attr_value(PKCS11_KEY* key, CK_ATTRIBUTE_TYPE type, void* value,
                              size_t* length) {
    if (key == nullptr || length == nullptr) {
        P11err(0, CKR_ARGUMENTS_BAD);
        return -1;
    }
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    CK_SESSION_HANDLE session;
    if (!pkcs11_need_session(token, &session)) {
        return -1;
    }
    CK_ATTRIBUTE attribute = {type, value, static_cast<CK_ULONG>(*length)};
    const CK_RV rv =
        readAttribute(PRIVCTX(TOKEN2CTX(token))->method, session, PRIVKEY(key)->object, attribute);
    *length = attribute.ulValueLen;
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    return 0;
}
