// Binary files: named data objects tagged with the application "Tavinel Plugin", their cache and
// limits. These functions return 0 or the reason they raised.
#include <cstring>

#include "libp11-int.h"
#include "p11_attr.h"
#include "tv/pkcs11_answers.h"

namespace {

// The application tag marks the files this code manages. The length drops the terminating null
// that sizeof counts: a 5-character tag has sizeof 6 and length 5.
const char kApplication[] = TV_BINARY_FILE_APPLICATION;
constexpr size_t kApplicationLen = sizeof kApplication - 1;

// Raises the reason on the error queue and also returns it, so callers can write return
// raise(...).
int raise(int reason) {
    P11err(0, reason);
    return reason;
}

// Grows the array first, then fills slot ndata. The counts rise only after every read succeeds, so
// a failure leaves the extra slot outside the count. The value is not read here, so a cached entry
// has no value.
int addEntry(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    auto* grown = static_cast<PKCS11_DATA_OBJECT*>(OPENSSL_realloc(
        tpriv->data, static_cast<size_t>(tpriv->ndata + 1) * sizeof(PKCS11_DATA_OBJECT)));
    if (grown == nullptr) {
        return -1;
    }
    tpriv->data = grown;
    PKCS11_DATA_OBJECT* entry = &grown[tpriv->ndata];
    std::memset(entry, 0, sizeof *entry);
    size_t size = 0;
    if (pkcs11_getattr_var(token, object, CKA_LABEL, nullptr, &size) != 0 ||
        size > PKCS11_BINARY_FILE_MAX_SIZE) {
        return -1;
    }
    // One extra zeroed byte is allocated so the name can end in a null after the second read.
    entry->name = static_cast<char*>(OPENSSL_zalloc(size + 1));
    if (entry->name == nullptr) {
        return -1;
    }
    CK_BBOOL isPrivate = CK_FALSE;
    if (pkcs11_getattr_var(token, object, CKA_LABEL, entry->name, &size) != 0 ||
        pkcs11_getattr_val(token, object, CKA_PRIVATE, &isPrivate, sizeof isPrivate) != 0) {
        OPENSSL_free(entry->name);
        entry->name = nullptr;
        return -1;
    }
    // size now holds the length from the second read, which places the terminator.
    entry->name[size] = '\0';
    entry->name_len = static_cast<uint32_t>(size);
    // Private files are counted apart in nprdata, so the public count is ndata minus nprdata.
    entry->isPrivate = isPrivate == CK_TRUE ? 1 : 0;
    if (entry->isPrivate) {
        ++tpriv->nprdata;
    }
    ++tpriv->ndata;
    return 0;
}

// Finds the token object by exact label, data class, on-token flag and application tag, taking
// only the first handle. It returns the no-session reason, a module return value, -1 when nothing
// matches, or 0.
int findHandle(PKCS11_TOKEN* token, const char* name, size_t nameLen, CK_OBJECT_HANDLE* object) {
    CK_SESSION_HANDLE session;
    if (!pkcs11_token_session(token, &session)) {
        return P11_R_NO_SESSION;
    }
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[] = {
        {CKA_LABEL, const_cast<char*>(name), static_cast<CK_ULONG>(nameLen)},
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &onToken, sizeof onToken},
        {CKA_APPLICATION, const_cast<char*>(kApplication), kApplicationLen},
    };
    PKCS11_CTX* ctx = TOKEN2CTX(token);
    CK_RV rv = CRYPTOKI_call(ctx, C_FindObjectsInit(session, search, 4));
    if (rv != CKR_OK) {
        return static_cast<int>(rv);
    }
    CK_ULONG found = 0;
    rv = CRYPTOKI_call(ctx, C_FindObjects(session, object, 1, &found));
    if (rv == CKR_OK) {
        // The reported count is checked against the one slot given.
        rv = tv::p11::checkAnswered(found, 1);
    }
    // The search is always closed once it has been opened, even on failure.
    CRYPTOKI_call(ctx, C_FindObjectsFinal(session));
    if (rv != CKR_OK) {
        return static_cast<int>(rv);
    }
    return found == 0 ? -1 : 0;
}

int findIndex(PKCS11_TOKEN* token, const char* name, size_t nameLen) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    // A linear scan over the cache compares length first, then bytes, and returns the first match
    // or -1.
    for (int i = 0; i < tpriv->ndata; ++i) {
        if (tpriv->data[i].name_len == nameLen &&
            std::memcmp(tpriv->data[i].name, name, nameLen) == 0) {
            return i;
        }
    }
    return -1;
}

void freeEntry(PKCS11_DATA_OBJECT* entry) {
    OPENSSL_free(entry->name);
    // The value is zeroed as it is freed, and the record is zeroed so its pointers are null.
    OPENSSL_clear_free(entry->value, entry->value_len);
    std::memset(entry, 0, sizeof *entry);
}

// Creating or deleting a file needs the session and the loaded cache: 0 or the reason raised.
int sessionAndCache(PKCS11_TOKEN* token, CK_SESSION_HANDLE* session) {
    if (!pkcs11_token_session(token, session)) {
        return raise(P11_R_NO_SESSION);
    }
    PKCS11_DATA_OBJECT* entries = nullptr;
    unsigned int count = 0;
    // Loads the cache if it is unread, so the count limits and the duplicate-name check see every
    // file on the token.
    const int enumerated = PKCS11_enum_data_objects(token, &entries, &count);
    return enumerated != 0 ? raise(enumerated) : 0;
}

}  // namespace

void pkcs11_destroy_data_objects(PKCS11_TOKEN* token) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    for (int i = tpriv->ndata - 1; i >= 0; --i) {
        freeEntry(&tpriv->data[i]);
    }
    OPENSSL_free(tpriv->data);
    tpriv->data = nullptr;
    tpriv->ndata = -1;
    // Both counts are set to -1. The loader resets them to 0 before it searches.
    tpriv->nprdata = -1;
}

int PKCS11_enum_data_objects(PKCS11_TOKEN* token, PKCS11_DATA_OBJECT** objects,
                             unsigned int* count) {
    CK_SESSION_HANDLE session;
    // A session is required even when the cache is already loaded.
    if (!pkcs11_token_session(token, &session)) {
        return raise(P11_R_NO_SESSION);
    }
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    if (tpriv->ndata >= 0) {
        *objects = tpriv->data;
        *count = static_cast<unsigned int>(tpriv->ndata);
        return 0;
    }
    tpriv->ndata = 0;
    tpriv->nprdata = 0;
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &onToken, sizeof onToken},
        {CKA_APPLICATION, const_cast<char*>(kApplication), kApplicationLen},
    };
    const int found =
        pkcs11_for_each_object(token, search, 3, [&](CK_SESSION_HANDLE, CK_OBJECT_HANDLE object) {
            if (addEntry(token, object) != 0) {
                // addEntry raises nothing itself, so a general error is raised here before the
                // walk stops.
                P11err_rv(0, CKR_GENERAL_ERROR);
                return -1;
            }
            return 0;
        });
    if (found != 0) {
        // A failed walk discards the partly loaded cache and leaves it unread.
        pkcs11_destroy_data_objects(token);
        return raise(P11_R_BINFILE_ENUM_FAILED);
    }
    *objects = tpriv->data;
    *count = static_cast<unsigned int>(tpriv->ndata);
    return 0;
}

int PKCS11_create_data_object(PKCS11_TOKEN* token, const PKCS11_DATA_OBJECT* object) {
    CK_SESSION_HANDLE session;
    const int ready = sessionAndCache(token, &session);
    if (ready != 0) {
        return ready;
    }
    if (object == nullptr) {
        // A null object returns -1 without raising a reason, and only after the session and cache
        // are ready.
        return -1;
    }
    if (object->name == nullptr || object->name_len == 0) {
        return raise(P11_R_BINFILE_EMPTY_NAME);
    }
    // The sum is taken in 64 bits so two 32-bit lengths cannot wrap. In 32 bits, 0xFFFFFFFF plus 2
    // would wrap to 1 and pass the limit.
    if (static_cast<uint64_t>(object->name_len) + object->value_len > PKCS11_BINARY_FILE_MAX_SIZE) {
        return raise(P11_R_BINFILE_TOO_LARGE);
    }
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    const int privateCount = tpriv->nprdata;
    // Limits apply per visibility. With ndata 7 and nprdata 3 there are 4 public files, and only
    // the count matching the new file's privacy is tested.
    const int publicCount = tpriv->ndata - tpriv->nprdata;
    if ((object->isPrivate && privateCount >= PKCS11_BINARY_FILE_MAX_COUNT) ||
        (!object->isPrivate && publicCount >= PKCS11_BINARY_FILE_MAX_COUNT)) {
        return raise(P11_R_BINFILE_LIMIT);
    }
    // Duplicates are detected only by name in the cache, which the session-and-cache step just
    // loaded.
    if (findIndex(token, object->name, object->name_len) >= 0) {
        return raise(P11_R_BINFILE_EXISTS);
    }
    // Built per call: a shared template would race between callers.
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL onToken = CK_TRUE;
    CK_BBOOL isPrivate = object->isPrivate ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE create[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &onToken, sizeof onToken},
        {CKA_LABEL, object->name, object->name_len},
        {CKA_APPLICATION, const_cast<char*>(kApplication), kApplicationLen},
        {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
        {CKA_VALUE, object->value, object->value_len},
    };
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    const CK_RV rv = CRYPTOKI_call(TOKEN2CTX(token), C_CreateObject(session, create, 6, &handle));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return static_cast<int>(rv);
    }
    // The new object is read back into the cache with the name and privacy the token reports; its
    // value is not cached.
    if (addEntry(token, handle) != 0) {
        P11err(0, P11_R_NO_MEMORY);
        return -1;
    }
    return 0;
}

int PKCS11_read_data_object(PKCS11_TOKEN* token, PKCS11_DATA_OBJECT* object) {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    // The file is found by a token search rather than through the cache, so files written by
    // others can be read too.
    if (findHandle(token, object->name, object->name_len, &handle) != 0) {
        return raise(P11_R_BINFILE_NOT_FOUND);
    }
    size_t size = 0;
    if (pkcs11_getattr_var(token, handle, CKA_VALUE, nullptr, &size) != 0) {
        return raise(P11_R_BINFILE_NOT_FOUND);
    }
    // One byte more than the value is allocated so the value ends in a null one past value_len.
    auto* value = static_cast<unsigned char*>(OPENSSL_malloc(size + 1));
    if (value == nullptr) {
        return raise(P11_R_NO_MEMORY);
    }
    if (pkcs11_getattr_var(token, handle, CKA_VALUE, value, &size) != 0) {
        OPENSSL_free(value);
        return raise(P11_R_BINFILE_NOT_FOUND);
    }
    value[size] = 0;
    // The old value is cleared and freed only after the new read succeeds, so a failed read leaves
    // the object's value as it was.
    OPENSSL_clear_free(object->value, object->value_len);
    object->value = value;
    object->value_len = static_cast<uint32_t>(size);
    return 0;
}

int PKCS11_delete_data_object(PKCS11_TOKEN* token, const char* name, size_t nameLen) {
    CK_SESSION_HANDLE session;
    const int ready = sessionAndCache(token, &session);
    if (ready != 0) {
        return ready;
    }
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    if (findHandle(token, name, nameLen, &handle) != 0) {
        return raise(P11_R_BINFILE_NOT_FOUND);
    }
    const CK_RV rv = CRYPTOKI_call(TOKEN2CTX(token), C_DestroyObject(session, handle));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return raise(P11_R_BINFILE_NOT_REMOVED);
    }
    // The cache is updated only after the token has destroyed the object.
    const int index = findIndex(token, name, nameLen);
    if (index >= 0) {
        PKCS11_token_private* tpriv = PRIVTOKEN(token);
        if (tpriv->data[index].isPrivate) {
            --tpriv->nprdata;
        }
        freeEntry(&tpriv->data[index]);
        // The last entry is moved into the freed slot, so order is not kept. For example, with
        // ndata 5, removing index 1 moves entry 4 to index 1 and ndata becomes 4.
        const int last = tpriv->ndata - 1;
        if (index != last) {
            tpriv->data[index] = tpriv->data[last];
        }
        tpriv->ndata = last;
    }
    // The object is gone from the token even when this cache never saw it (another process
    // wrote it): that is a success.
    return 0;
}
