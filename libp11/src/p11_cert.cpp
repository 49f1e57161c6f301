// The token's certificate cache: enumeration, lookup by SHA-1 or by id and subject, storing and
// deleting.
#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#include "libp11-int.h"
#include "p11_attr.h"

namespace {

// Frees the decoded certificate and every owned buffer, then zeroes the record. OpenSSL's free
// calls ignore null pointers, so freeing a partly built record frees only what was set, and a
// second call frees nothing.
void freeCert(PKCS11_CERT* cert) {
    X509_free(cert->x509);
    OPENSSL_free(cert->label);
    OPENSSL_free(cert->id);
    OPENSSL_free(cert->hash);
    OPENSSL_free(cert->_private);
    std::memset(cert, 0, sizeof *cert);
}

// Makes a record for one certificate object; -1 when it cannot be read or decoded.
int initCert(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, PKCS11_CERT* out) {
    // The record is zeroed first so that every failure path below can hand it to freeCert,
    // whichever fields were filled by then.
    std::memset(out, 0, sizeof *out);
    // The private part keeps the token and object handle; delete and set-attribute find the token
    // object again through PRIVCERT.
    auto* priv = static_cast<PKCS11_cert_private*>(pkcs11_malloc(sizeof(PKCS11_cert_private)));
    if (priv == nullptr) {
        return -1;
    }
    priv->token = token;
    priv->object = object;
    out->_private = priv;

    // The label is optional. It is kept only if it fits with room to spare: a 255-byte label is
    // kept, while a 256-byte one leaves the record without a label and is not an error.
    char label[256];
    std::memset(label, 0, sizeof label);
    size_t labelLen = sizeof label;
    if (pkcs11_getattr_var(token, object, CKA_LABEL, label, &labelLen) == 0 &&
        labelLen < sizeof label) {
        out->label = pkcs11_strdup(label, labelLen);
    }
    size_t size = 0;
    // The size is bounded by the certificate kind. A zero size is refused like a failed read, so
    // the buffer below is never empty.
    if (pkcs11_getattr_size(token, object, CKA_VALUE, tv::p11::Kind::Certificate, &size) != 0 ||
        size == 0) {
        freeCert(out);
        return -1;
    }
    auto* der = static_cast<unsigned char*>(OPENSSL_malloc(size));
    if (der == nullptr) {
        freeCert(out);
        return -1;
    }
    // The value is read a second time, now into a buffer of exactly the size reported.
    if (pkcs11_getattr_var(token, object, CKA_VALUE, der, &size) != 0) {
        OPENSSL_free(der);
        freeCert(out);
        return -1;
    }
    // d2i_X509 advances the pointer it is given, so a separate cursor is passed. The DER buffer
    // can be freed at once because the X509 holds its own decoded data.
    const unsigned char* cursor = der;
    out->x509 = d2i_X509(nullptr, &cursor, static_cast<long>(size));
    OPENSSL_free(der);
    if (out->x509 == nullptr) {
        freeCert(out);
        return -1;
    }
    // The buffer is sized for the largest digest. SHA-1 fills 20 bytes, and hash_len records that
    // length. A failed digest is reported as no memory.
    out->hash = static_cast<unsigned char*>(OPENSSL_malloc(EVP_MAX_MD_SIZE));
    unsigned int hashLen = 0;
    if (out->hash == nullptr || !X509_digest(out->x509, EVP_sha1(), out->hash, &hashLen)) {
        P11err(0, P11_R_NO_MEMORY);
        freeCert(out);
        return -1;
    }
    out->hash_len = hashLen;
    size_t idLen = 0;
    // The id is optional: if the size query fails, id stays null and id_len stays 0. A zero-length
    // id still gets a 1-byte buffer, so the allocation is never zero-sized.
    if (pkcs11_getattr_var(token, object, CKA_ID, nullptr, &idLen) == 0) {
        out->id = static_cast<unsigned char*>(OPENSSL_malloc(idLen == 0 ? 1 : idLen));
        if (out->id == nullptr || pkcs11_getattr_var(token, object, CKA_ID, out->id, &idLen) != 0) {
            freeCert(out);
            return -1;
        }
        out->id_len = idLen;
    }
    // -1 marks a category the token did not give. Only the low 16 bits of the token's value are
    // kept.
    out->category = -1;
    CK_ULONG category = 0;
    size_t categorySize = sizeof category;
    if (pkcs11_getattr_var(token, object, CKA_CERTIFICATE_CATEGORY, &category, &categorySize) ==
        0) {
        out->category = static_cast<int16_t>(category & 0xFFFF);
    }
    ERR_clear_error();  // optional attributes that were missing leave nothing behind
    return 0;
}

// Grows the cache by one slot and copies the record in by value. On success the array owns the
// record's buffers, so the caller must not free it. On failure the array is unchanged and the
// caller frees it. ncerts must already be 0 or more. *out points into the array, so it goes stale
// once a later realloc moves the array.
int appendCert(PKCS11_TOKEN* token, PKCS11_CERT* record, PKCS11_CERT** out) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    auto* grown = static_cast<PKCS11_CERT*>(OPENSSL_realloc(
        tpriv->certs, static_cast<size_t>(tpriv->ncerts + 1) * sizeof(PKCS11_CERT)));
    if (grown == nullptr) {
        P11err(0, P11_R_NO_MEMORY);
        return -1;
    }
    tpriv->certs = grown;
    grown[tpriv->ncerts] = *record;
    if (out != nullptr) {
        *out = &grown[tpriv->ncerts];
    }
    ++tpriv->ncerts;
    return 0;
}

// Searches for X.509 certificate objects and appends each one that reads and decodes. An
// unreadable one is skipped with its errors cleared. A failed append frees that record and stops
// the walk with -1.
int findCerts(PKCS11_TOKEN* token) {
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certType = CKC_X_509;
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &certClass, sizeof certClass},
        {CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
    };
    return pkcs11_for_each_object(token, search, 2,
                                  [&](CK_SESSION_HANDLE, CK_OBJECT_HANDLE object) {
                                      PKCS11_CERT record;
                                      if (initCert(token, object, &record) != 0) {
                                          ERR_clear_error();
                                          return 0;  // an unreadable certificate object is left out
                                      }
                                      if (appendCert(token, &record, nullptr) != 0) {
                                          freeCert(&record);
                                          return -1;
                                      }
                                      return 0;
                                  });
}

}  // namespace

void pkcs11_destroy_certs(PKCS11_TOKEN* token) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    // Entries are freed last first. With ncerts at -1 (unread) the loop does not run; -1 is then
    // set again to mark the cache unread.
    for (int i = tpriv->ncerts - 1; i >= 0; --i) {
        freeCert(&tpriv->certs[i]);
    }
    OPENSSL_free(tpriv->certs);
    tpriv->certs = nullptr;
    tpriv->ncerts = -1;
}

int PKCS11_enum_certs(PKCS11_TOKEN* token, PKCS11_CERT** certs, unsigned int* count) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    // The cache loads on first use. ncerts goes to 0 before the search because appendCert indexes
    // the array by it. A failed search discards whatever was appended and leaves the cache unread.
    if (tpriv->ncerts < 0) {
        tpriv->ncerts = 0;
        if (findCerts(token) != 0) {
            pkcs11_destroy_certs(token);
            return -1;
        }
    }
    *certs = tpriv->certs;
    *count = static_cast<unsigned int>(tpriv->ncerts);
    return 0;
}

PKCS11_CERT* PKCS11_find_certificate_by_hash(PKCS11_TOKEN* token, const unsigned char* digest,
                                             size_t length) {
    PKCS11_CERT* certs = nullptr;
    unsigned int count = 0;
    // Compares only min(length, hash_len) bytes, so a shorter digest acts as a prefix. For
    // example, 4 bytes match the first certificate whose SHA-1 begins with them.
    if (PKCS11_enum_certs(token, &certs, &count) != 0 || count == 0) {
        return nullptr;
    }
    for (unsigned int i = 0; i < count; ++i) {
        if (certs[i].hash != nullptr &&
            std::memcmp(certs[i].hash, digest, std::min(length, certs[i].hash_len)) == 0) {
            return &certs[i];
        }
    }
    return nullptr;
}

PKCS11_CERT* PKCS11_find_certificate_by_id_and_subject(PKCS11_TOKEN* token, const unsigned char* id,
                                                       size_t idLen, const char* subject,
                                                       size_t subjectLen) {
    PKCS11_CERT* certs = nullptr;
    unsigned int count = 0;
    if (PKCS11_enum_certs(token, &certs, &count) != 0) {
        return nullptr;
    }
    for (unsigned int i = 0; i < count; ++i) {
        // The subject is compared as OpenSSL's one-line text, and its length must equal subjectLen
        // exactly. The id must match in length and bytes, so an empty id matches only certificates
        // that have no id.
        char* text = X509_NAME_oneline(X509_get_subject_name(certs[i].x509), nullptr, 0);
        const bool subjectMatches = text != nullptr && std::strlen(text) == subjectLen &&
                                    std::memcmp(text, subject, subjectLen) == 0;
        OPENSSL_free(text);
        if (subjectMatches && certs[i].id_len == idLen &&
            (idLen == 0 || std::memcmp(certs[i].id, id, idLen) == 0)) {
            return &certs[i];
        }
    }
    return nullptr;
}

int PKCS11_store_certificate(PKCS11_TOKEN* token, X509* x509, const char* label,
                             const unsigned char* id, size_t idLen, int category,
                             PKCS11_CERT** out) {
    CK_SESSION_HANDLE session;
    // Without a session nothing is created, and -1 is returned.
    if (!pkcs11_token_session(token, &session)) {
        return -1;
    }
    // Nine slots hold seven attributes that are always present, plus the optional label and id.
    CK_ATTRIBUTE attrs[9];
    unsigned int n = 0;
    pkcs11_addattr_int(&attrs[n++], CKA_CLASS, CKO_CERTIFICATE);
    pkcs11_addattr_bool(&attrs[n++], CKA_TOKEN, CK_TRUE);
    pkcs11_addattr_bool(&attrs[n++], CKA_TRUSTED, CK_FALSE);
    pkcs11_addattr_int(&attrs[n++], CKA_CERTIFICATE_TYPE, CKC_X_509);
    // A negative category is cast to CK_ULONG as it stands.
    pkcs11_addattr_int(&attrs[n++], CKA_CERTIFICATE_CATEGORY, static_cast<CK_ULONG>(category));
    pkcs11_addattr_obj(&attrs[n++], CKA_SUBJECT, reinterpret_cast<pkcs11_i2d_fn>(i2d_X509_NAME),
                       X509_get_subject_name(x509));
    pkcs11_addattr_obj(&attrs[n++], CKA_VALUE, reinterpret_cast<pkcs11_i2d_fn>(i2d_X509), x509);
    if (label != nullptr) {
        pkcs11_addattr_s(&attrs[n++], CKA_LABEL, label);
    }
    if (id != nullptr && idLen != 0) {
        pkcs11_addattr(&attrs[n++], CKA_ID, id, idLen);
    }
    PKCS11_CTX* ctx = TOKEN2CTX(token);
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    const CK_RV rv = CRYPTOKI_call(ctx, C_CreateObject(session, attrs, n, &object));
    // The template's owned copies are freed before rv is checked, so both the success and failure
    // paths release them.
    pkcs11_zap_attrs(attrs, n);
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    // An unread cache is set to 0 so that appendCert can index it.
    if (tpriv->ncerts < 0) {
        tpriv->ncerts = 0;
    }
    PKCS11_CERT record;
    // The new object is read back from the token, so the cached record carries the token's own
    // label, id, hash and category.
    if (initCert(token, object, &record) != 0) {
        return -1;
    }
    if (appendCert(token, &record, out) != 0) {
        freeCert(&record);
        return -1;
    }
    return 0;
}

int PKCS11_delete_certificate(PKCS11_CERT* cert) {
    PKCS11_TOKEN* token = PRIVCERT(cert)->token;
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    int index = -1;
    // The cache slot is found by SHA-1. The loop does not stop at a match, so with duplicates the
    // last matching slot is the one deleted.
    for (int i = 0; i < tpriv->ncerts; ++i) {
        if (tpriv->certs[i].hash_len == cert->hash_len &&
            std::memcmp(tpriv->certs[i].hash, cert->hash, cert->hash_len) == 0) {
            index = i;
        }
    }
    if (index < 0) {
        P11err(0, P11_R_CERT_NOT_FOUND);
        return -1;
    }
    CK_SESSION_HANDLE session;
    if (!pkcs11_need_session(token, &session)) {
        return -1;
    }
    // The token object is destroyed first. The cache entry is freed only after the token confirms
    // the deletion, so a failed destroy leaves the cache as it was.
    PKCS11_CERT* victim = &tpriv->certs[index];
    const CK_RV rv =
        CRYPTOKI_call(TOKEN2CTX(token), C_DestroyObject(session, PRIVCERT(victim)->object));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    freeCert(victim);
    // cert may itself point into this array, so the caller should not use it after this call.
    return pkcs11_remove_cache_entry(tpriv->certs, tpriv->ncerts, index);
}

int PKCS11_set_cert_attr_value(PKCS11_CERT* cert, CK_ATTRIBUTE_TYPE type, const void* value,
                               size_t length) {
    // Only the label and id are mirrored in the cached record. Any other attribute is written to
    // the token only, and no copy is asked for.
    const bool cached = type == CKA_LABEL || type == CKA_ID;
    unsigned char* copy = nullptr;
    if (pkcs11_setattr_copy(PRIVCERT(cert)->token, PRIVCERT(cert)->object, type, value, length,
                            cached ? &copy : nullptr, "PKCS11_set_cert_attr_value") != 0) {
        return -1;
    }
    if (!cached) {
        return 0;
    }
    if (type == CKA_LABEL) {
        OPENSSL_free(cert->label);
        cert->label = reinterpret_cast<char*>(copy);
    } else {
        OPENSSL_free(cert->id);
        cert->id = copy;
        cert->id_len = length;
    }
    return 0;
}
