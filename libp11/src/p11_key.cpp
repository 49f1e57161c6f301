// The token's key cache: enumeration, lookup by id, deletion of pairs, public values and sizes.
#include <cstring>

#include <openssl/ec.h>

#include "libp11-int.h"
#include "p11_attr.h"
#include "tv/pkcs11_answers.h"

namespace {

// DER of the digest parameter OIDs that tell 2001 keys from 2012-256 keys.
const unsigned char kGostR3411_94_CryptoPro[] = {0x06, 0x07, 0x2A, 0x85, 0x03,
                                                 0x02, 0x02, 0x1E, 0x01};
const unsigned char kGostR3411_12_256[] = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                           0x07, 0x01, 0x01, 0x02, 0x02};

// Two empty ranges compare equal without reading either pointer, so a key with no id (NULL, 0)
// matches a search for idLen 0; otherwise the lengths must agree before memcmp runs.
bool sameBytes(const unsigned char* a, size_t aLen, const unsigned char* b, size_t bLen) {
    return aLen == bLen && (aLen == 0 || std::memcmp(a, b, aLen) == 0);
}

// Reads a text attribute into a zeroed 256-byte buffer; NULL when unreadable or too long.
char* readText(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    char buffer[256];
    std::memset(buffer, 0, sizeof buffer);
    size_t size = sizeof buffer;
    // A value of 256 bytes or more is refused along with a failed read, so the copy always ends
    // inside the zeroed buffer. The error is cleared because a missing label or subject does not
    // fail the key.
    if (pkcs11_getattr_var(token, object, type, buffer, &size) != 0 || size >= sizeof buffer) {
        ERR_clear_error();
        return nullptr;
    }
    return pkcs11_strdup(buffer, size);
}

// Reads CKA_ID: no id when the object has none (or keeps it sensitive); -1 when an answer is
// refused (an id past the most one takes) or the read itself fails.
int readId(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, unsigned char** id, size_t* idLen) {
    size_t size = 0;
    // The first call only asks for the length. An attribute the object lacks or keeps sensitive
    // gives no id rather than an error, and its queued error is cleared; any other reason fails
    // the read.
    if (pkcs11_getattr_var(token, object, CKA_ID, nullptr, &size) != 0) {
        const int reason = ERR_GET_REASON(ERR_peek_last_error());
        if (reason != CKR_ATTRIBUTE_TYPE_INVALID && reason != CKR_ATTRIBUTE_SENSITIVE) {
            return -1;
        }
        ERR_clear_error();
        *id = nullptr;
        *idLen = 0;
        return 0;
    }
    // An empty id still gets a one-byte block, so a zero-length allocation is not mistaken for
    // running out of memory; *id is then non-null with idLen 0.
    auto* bytes = static_cast<unsigned char*>(OPENSSL_malloc(size == 0 ? 1 : size));
    if (bytes == nullptr) {
        P11err(0, P11_R_NO_MEMORY);
        return -1;
    }
    if (pkcs11_getattr_var(token, object, CKA_ID, bytes, &size) != 0) {
        OPENSSL_free(bytes);
        return -1;
    }
    *id = bytes;
    *idLen = size;
    return 0;
}

// Removes entry index from the cache array after freeing it.
int removeEntry(PKCS11_TOKEN* token, int index) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    // The entry is freed before the array closes up over it, so index must still name the key
    // being removed.
    pkcs11_free_key(&tpriv->keys[index]);
    return pkcs11_remove_cache_entry(tpriv->keys, tpriv->nkeys, index);
}

// Destroys the object on the token first and drops cache entry index only when that succeeds, so a
// refusal from the module leaves cache and token agreeing. index must be the key's own position in
// keys.
int destroyKeyObject(PKCS11_KEY* key, int index) {
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    CK_SESSION_HANDLE session;
    if (!pkcs11_need_session(token, &session)) {
        return -1;
    }
    const CK_RV rv =
        CRYPTOKI_call(TOKEN2CTX(token), C_DestroyObject(session, PRIVKEY(key)->object));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    return removeEntry(token, index);
}

}  // namespace

// Writes the slot's stored handle even when no session is open, and queues no error;
// pkcs11_need_session adds P11_R_NO_SESSION.
bool pkcs11_token_session(PKCS11_TOKEN* token, CK_SESSION_HANDLE* session) {
    PKCS11_slot_private* spriv = PRIVSLOT(TOKEN2SLOT(token));
    *session = spriv->session;
    return spriv->haveSession != 0;
}

bool pkcs11_need_session(PKCS11_TOKEN* token, CK_SESSION_HANDLE* session) {
    if (!pkcs11_token_session(token, session)) {
        P11err(0, P11_R_NO_SESSION);
        return false;
    }
    return true;
}

bool pkcs11_is_maker_token(PKCS11_TOKEN* token) {
    return token->manufacturer != nullptr &&
           std::strcmp(token->manufacturer, TV_MANUFACTURER_ID) == 0;
}

// Adds one key object to the cache, keeping private keys in front of public ones; the session
// argument is unused. Returns 0 on success and for skipped key types, -1 on failure.
int pkcs11_init_key(PKCS11_TOKEN* token, CK_SESSION_HANDLE, CK_OBJECT_HANDLE object,
                    CK_OBJECT_CLASS keyClass) {
    CK_KEY_TYPE keyType = 0;
    if (pkcs11_getattr_val(token, object, CKA_KEY_TYPE, &keyType, sizeof keyType) != 0) {
        return -1;
    }
    pkcs11_key_kind kind;
    if (keyType == CKK_RSA) {
        kind = PKCS11_KIND_RSA;
    } else if (keyType == CKK_TV_GOSTR3410_512) {
        kind = PKCS11_KIND_GOST2012_512;
    } else if (keyType == CKK_GOSTR3410) {
        // CKK_GOSTR3410 covers two kinds, so the digest parameter's exact DER bytes decide between
        // the two tables; any other bytes are an error.
        unsigned char params[100];
        size_t size = sizeof params;
        if (pkcs11_getattr_var(token, object, CKA_GOSTR3411_PARAMS, params, &size) != 0) {
            return -1;
        }
        if (sameBytes(params, size, kGostR3411_94_CryptoPro, sizeof kGostR3411_94_CryptoPro)) {
            kind = PKCS11_KIND_GOST2001;
        } else if (sameBytes(params, size, kGostR3411_12_256, sizeof kGostR3411_12_256)) {
            kind = PKCS11_KIND_GOST2012_256;
        } else {
            P11err(0, P11_R_UNKNOWN_KEY_TYPE);
            return -1;
        }
    } else {
        return 0;  // keys of other types are not ours to show
    }

    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    auto* grown = static_cast<PKCS11_KEY*>(
        OPENSSL_realloc(tpriv->keys, static_cast<size_t>(tpriv->nkeys + 1) * sizeof(PKCS11_KEY)));
    if (grown == nullptr) {
        // A failed growth discards the whole cache (counts back to -1), so the next
        // PKCS11_enum_keys reads the token again.
        pkcs11_destroy_keys(token);
        P11err(0, P11_R_NO_MEMORY);
        return -1;
    }
    tpriv->keys = grown;
    const bool isPrivate = keyClass == CKO_PRIVATE_KEY;
    int index = tpriv->nkeys;
    // A private key goes to index 0 and the rest shift up one, so private keys fill [0, nprkeys)
    // and public keys follow. Private keys loaded as A, B, C end up as C, B, A.
    if (isPrivate && tpriv->nkeys > 0) {
        std::memmove(&grown[1], &grown[0], static_cast<size_t>(tpriv->nkeys) * sizeof(PKCS11_KEY));
        index = 0;
    }
    PKCS11_KEY* key = &grown[index];
    // The slot is zeroed and counted before anything can fail, so removeEntry on the error paths
    // frees only what has been filled so far.
    std::memset(key, 0, sizeof *key);
    ++tpriv->nkeys;

    auto* kpriv = static_cast<PKCS11_key_private*>(pkcs11_malloc(sizeof(PKCS11_key_private)));
    if (kpriv == nullptr) {
        removeEntry(token, index);
        P11err(0, P11_R_NO_MEMORY);
        return -1;
    }
    kpriv->token = token;
    kpriv->object = object;
    kpriv->kind = kind;
    key->_private = kpriv;
    key->isPrivate = isPrivate ? 1 : 0;
    key->label = readText(token, object, CKA_LABEL);
    key->subject = readText(token, object, CKA_SUBJECT);
    if (readId(token, object, &key->id, &key->id_len) != 0) {
        removeEntry(token, index);
        return -1;
    }
    return 0;
}

int pkcs11_find_keys(PKCS11_TOKEN* token, CK_OBJECT_CLASS keyClass) {
    CK_ATTRIBUTE search = {CKA_CLASS, &keyClass, sizeof keyClass};
    return pkcs11_for_each_object(token, &search, 1,
                                  [&](CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
                                      return pkcs11_init_key(token, session, object, keyClass);
                                  });
}

int PKCS11_enum_keys(PKCS11_TOKEN* token, PKCS11_KEY** keys, unsigned int* count) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    // A negative nkeys means the cache is not built. nprkeys is taken from nkeys after the private
    // pass and before public keys are appended. Any failure discards both halves.
    if (tpriv->nkeys < 0) {
        tpriv->nkeys = 0;
        tpriv->nprkeys = 0;
        if (pkcs11_find_keys(token, CKO_PRIVATE_KEY) != 0) {
            pkcs11_destroy_keys(token);
            return -1;
        }
        tpriv->nprkeys = tpriv->nkeys;
        if (pkcs11_find_keys(token, CKO_PUBLIC_KEY) != 0) {
            pkcs11_destroy_keys(token);
            return -1;
        }
    }
    *keys = tpriv->keys;
    *count = static_cast<unsigned int>(tpriv->nprkeys);
    return 0;
}

PKCS11_KEY* PKCS11_find_key_by_id(PKCS11_TOKEN* token, const unsigned char* id, size_t idLen) {
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    if (PKCS11_enum_keys(token, &keys, &count) != 0) {
        return nullptr;
    }
    PKCS11_KEY* match = nullptr;
    // Only private keys are searched. A second private key with the same id fails the lookup with
    // a duplicate error rather than returning either one.
    for (unsigned int i = 0; i < count; ++i) {
        if (sameBytes(keys[i].id, keys[i].id_len, id, idLen)) {
            if (match != nullptr) {
                P11err(0, P11_R_DUPLICATE_KEY_ID);
                return nullptr;
            }
            match = &keys[i];
        }
    }
    if (match == nullptr) {
        P11err(0, P11_R_KEY_NOT_FOUND);
    }
    return match;
}

int PKCS11_delete_key(PKCS11_KEY* key) {
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    // The id is copied because destroying the private key frees key->id (key may be that entry),
    // and the second search still needs it.
    const size_t idLen = key->id_len;
    auto* id = static_cast<unsigned char*>(OPENSSL_malloc(idLen == 0 ? 1 : idLen));
    if (id == nullptr) {
        P11err(0, P11_R_NO_MEMORY);
        return -1;
    }
    if (idLen != 0) {
        std::memcpy(id, key->id, idLen);
    }
    int privateCount = 0, publicCount = 0, privateIndex = -1;
    for (int i = 0; i < tpriv->nkeys; ++i) {
        if (sameBytes(tpriv->keys[i].id, tpriv->keys[i].id_len, id, idLen)) {
            if (tpriv->keys[i].isPrivate) {
                ++privateCount;
                privateIndex = i;
            } else {
                ++publicCount;
            }
        }
    }
    int result = 0;
    // The pair goes only when exactly one private key and at most one public key carry the id.
    // With two public keys and one private key sharing an id, nothing is destroyed.
    if (privateCount > 1 || publicCount > 1) {
        P11err(0, P11_R_DUPLICATE_KEY_ID);
        result = -1;
    } else if (privateCount == 0) {
        P11err(0, P11_R_KEY_NOT_FOUND);
        result = -1;
    } else if (destroyKeyObject(&tpriv->keys[privateIndex], privateIndex) != 0) {
        result = -1;
    } else {
        --tpriv->nprkeys;
        for (int i = 0; i < tpriv->nkeys; ++i) {
            if (sameBytes(tpriv->keys[i].id, tpriv->keys[i].id_len, id, idLen)) {
                result = destroyKeyObject(&tpriv->keys[i], i);
                break;
            }
        }
    }
    OPENSSL_free(id);
    return result;
}

int PKCS11_get_public_key_value(PKCS11_KEY* key, unsigned char* buffer, size_t length) {
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    PKCS11_KEY* publicKey = nullptr;
    // The value comes from the public key whose id equals this key's id, so a private key may be
    // passed in.
    for (int i = 0; i < tpriv->nkeys; ++i) {
        if (!tpriv->keys[i].isPrivate &&
            sameBytes(tpriv->keys[i].id, tpriv->keys[i].id_len, key->id, key->id_len)) {
            publicKey = &tpriv->keys[i];
            break;
        }
    }
    if (publicKey == nullptr) {
        P11err(0, P11_R_KEY_NOT_FOUND);
        return 0;
    }
    CK_SESSION_HANDLE session;
    if (!pkcs11_token_session(token, &session)) {
        return 0;
    }
    CK_KEY_TYPE keyType = 0;
    if (pkcs11_getattr_val(token, PRIVKEY(publicKey)->object, CKA_KEY_TYPE, &keyType,
                           sizeof keyType) != 0) {
        return 0;
    }
    size_t needed;
    // The buffer must hold 64 bytes for CKK_GOSTR3410 or 128 for the 512-bit type; other types are
    // refused. Returns 1 on success, 0 on every failure.
    if (keyType == CKK_GOSTR3410) {
        needed = 64;
    } else if (keyType == CKK_TV_GOSTR3410_512) {
        needed = 128;
    } else {
        P11err(0, P11_R_UNKNOWN_KEY_TYPE);
        return 0;
    }
    if (length < needed) {
        P11err(0, P11_R_BUFFER_TOO_SMALL);
        return 0;
    }
    // The read may fill the whole buffer. The answered size, the buffer length and the needed size
    // go to checkAnsweredSize, and any code other than CKR_OK fails the call.
    size_t size = length;
    if (pkcs11_getattr_var(token, PRIVKEY(publicKey)->object, CKA_VALUE, buffer, &size) != 0) {
        return 0;
    }
    const CK_RV rv = tv::p11::checkAnsweredSize(size, length, needed);
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return 0;
    }
    return 1;
}

int PKCS11_get_key_size(const PKCS11_KEY* key) {
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    CK_KEY_TYPE keyType = 0;
    if (pkcs11_getattr_val(token, PRIVKEY(key)->object, CKA_KEY_TYPE, &keyType, sizeof keyType) !=
        0) {
        return 0;
    }
    // For CKK_GOSTR3410: 32 bytes for a private key, 64 for a public one. Otherwise the rounded-up
    // byte length of CKA_MODULUS is used; 2048 or 2047 bits both give 256.
    if (keyType == CKK_GOSTR3410) {
        return key->isPrivate ? 32 : 64;
    }
    BIGNUM* modulus = nullptr;
    if (pkcs11_getattr_bn(token, PRIVKEY(key)->object, CKA_MODULUS, &modulus) != 0) {
        return 0;
    }
    const int size = (BN_num_bits(modulus) + 7) / 8;
    BN_free(modulus);
    return size;
}

// Sizes a key reference with no private/public split: 64 for CKK_GOSTR3410, 128 for the 512-bit
// type, else the modulus byte length; 0 when a read fails.
int pkcs11_key_ref_size(p11_key_ref* ref) {
    CK_KEY_TYPE keyType = 0;
    size_t size = sizeof keyType;
    if (pkcs11_ref_getattr(ref, CKA_KEY_TYPE, &keyType, &size) != 0) {
        return 0;
    }
    if (keyType == CKK_GOSTR3410) {
        return 64;
    }
    if (keyType == CKK_TV_GOSTR3410_512) {
        return 128;
    }
    BIGNUM* modulus = nullptr;
    if (pkcs11_ref_getattr_bn(ref, CKA_MODULUS, &modulus) != 0) {
        return 0;
    }
    const int bytes = (BN_num_bits(modulus) + 7) / 8;
    BN_free(modulus);
    return bytes;
}

bool PKCS11_is_date_set(const PKCS11_date_st* date) {
    // Eight '0' characters count as unset; only the first 8 bytes are compared.
    return std::memcmp(date->value, "00000000", 8) != 0;
}

void pkcs11_free_key(PKCS11_KEY* key) {
    OPENSSL_free(key->label);
    OPENSSL_free(key->subject);
    OPENSSL_free(key->id);
    // The reference kept in ex_data slot 0 of the RSA or EC key is released and the slot cleared
    // before the EVP key is freed. Any non-RSA key is read as an EC_KEY.
    if (key->evp_key != nullptr) {
        const int type = EVP_PKEY_get_base_id(key->evp_key);
        if (type == EVP_PKEY_RSA) {
            RSA* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(key->evp_key));
            if (rsa != nullptr) {
                pkcs11_release_key_ref(static_cast<p11_key_ref*>(RSA_get_ex_data(rsa, 0)));
                RSA_set_ex_data(rsa, 0, nullptr);
            }
        } else {
            EC_KEY* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(key->evp_key));
            if (ec != nullptr) {
                pkcs11_release_key_ref(static_cast<p11_key_ref*>(EC_KEY_get_ex_data(ec, 0)));
                EC_KEY_set_ex_data(ec, 0, nullptr);
            }
        }
        EVP_PKEY_free(key->evp_key);
    }
    OPENSSL_free(key->_private);
    // Zeroing leaves every pointer NULL, so freeing the same entry again frees nothing.
    std::memset(key, 0, sizeof *key);
}

void pkcs11_destroy_keys(PKCS11_TOKEN* token) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    // Entries are freed last to first; counts of -1 mark the cache as not built for
    // PKCS11_enum_keys and cacheNewPair.
    for (int i = tpriv->nkeys - 1; i >= 0; --i) {
        pkcs11_free_key(&tpriv->keys[i]);
    }
    OPENSSL_free(tpriv->keys);
    tpriv->keys = nullptr;
    tpriv->nkeys = -1;
    tpriv->nprkeys = -1;
}

int PKCS11_set_key_attr_value(PKCS11_KEY* key, CK_ATTRIBUTE_TYPE type, const void* value,
                              size_t length) {
    // Only label, subject and id are mirrored in the cache. For these, a successful write hands
    // back a copy that replaces the cached field. After a failed write the cache is unchanged.
    const bool cached = type == CKA_LABEL || type == CKA_SUBJECT || type == CKA_ID;
    unsigned char* copy = nullptr;
    if (pkcs11_setattr_copy(KEY2TOKEN(key), PRIVKEY(key)->object, type, value, length,
                            cached ? &copy : nullptr, "PKCS11_set_key_attr_value") != 0) {
        return -1;
    }
    if (!cached) {
        return 0;
    }
    if (type == CKA_LABEL) {
        OPENSSL_free(key->label);
        key->label = reinterpret_cast<char*>(copy);
    } else if (type == CKA_SUBJECT) {
        OPENSSL_free(key->subject);
        key->subject = reinterpret_cast<char*>(copy);
    } else {
        OPENSSL_free(key->id);
        key->id = copy;
        key->id_len = length;
    }
    return 0;
}
