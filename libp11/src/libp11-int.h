// Private parts of the token access library's records, shared by its source files only.
#pragma once

#include <cstring>
#include <functional>
#include <string>

#include <openssl/crypto.h>

#include "err.h"
#include "libp11.h"
#include "p11_session.h"

struct pkcs11_module;  // loaded-module record (os_call)

struct PKCS11_ctx_private {
    CK_FUNCTION_LIST* method;  // &methodCopy once a module is bound
    TV_FUNCTION_LIST_EXTENDED* extended;
    pkcs11_module* module;  // this context's own module; never shared with another context
    // The module's lists as they were checked (tv::p11::takeCopy): what is called from then on.
    CK_FUNCTION_LIST methodCopy;
    TV_FUNCTION_LIST_EXTENDED extendedCopy;
};

struct PKCS11_slot_private {
    PKCS11_CTX* parent;
    unsigned char haveSession;
    unsigned char loggedIn;
    // The login was answered CKR_USER_ALREADY_LOGGED_IN: a login already in force was kept, and
    // the token never saw the PIN given.
    unsigned char loginUnchecked;
    CK_SLOT_ID id;
    CK_SESSION_HANDLE session;
    p11_session* shared;
};

struct PKCS11_token_private {
    PKCS11_SLOT* parent;
    int nkeys;  // -1 until read
    int nprkeys;
    PKCS11_key_st* keys;
    int ncerts;  // -1 until read
    PKCS11_cert_st* certs;
    int ndata;  // -1 until read
    int nprdata;
    PKCS11_data_object_st* data;
    size_t digestSize;  // of the digest the session runs, fixed by its hash type
};

#define PRIVCTX(ctx) (static_cast<PKCS11_ctx_private*>((ctx)->_private))
#define PRIVSLOT(slot) (static_cast<PKCS11_slot_private*>((slot)->_private))
#define PRIVTOKEN(token) (static_cast<PKCS11_token_private*>((token)->_private))
#define SLOT2CTX(slot) (PRIVSLOT(slot)->parent)
#define TOKEN2SLOT(token) (PRIVTOKEN(token)->parent)
#define TOKEN2CTX(token) SLOT2CTX(TOKEN2SLOT(token))
#define CRYPTOKI_call(ctx, func_and_args) (PRIVCTX(ctx)->method->func_and_args)

// Memory and text helpers.
void* pkcs11_malloc(size_t size);
char* pkcs11_strdup(const char* text, size_t width);

// Module loading (os_call): the lists as the module gave them, unchecked; null with the words
// of why (tv/pkcs11_function_list.h) when the file gives none.
pkcs11_module* C_LoadModule(const char* path, CK_FUNCTION_LIST** list,
                            TV_FUNCTION_LIST_EXTENDED** extended, std::string* why);
CK_RV C_UnloadModule(pkcs11_module* module);
// The one check of a module's lists (tv/pkcs11_function_list.h), then the context's: 0, or -1
// with P11_R_LOAD_MODULE_ERROR raised in words that name `file` and what is missing.
int pkcs11_bind_module(PKCS11_CTX* ctx, CK_FUNCTION_LIST* list, TV_FUNCTION_LIST_EXTENDED* extended,
                       const std::string& file);

// Raises `rv` for an answer of the module the library refuses (tv/pkcs11_answers.h), with the
// words every program gives for it, naming the module of `method`.
void pkcs11_refuse_answer(const char* function, const CK_FUNCTION_LIST* method, CK_RV rv,
                          const std::string& what, const char* file, int line);
#define P11err_answer(method, rv, what) \
    pkcs11_refuse_answer(TV_RAISING_FUNCTION, (method), (rv), (what), __FILE__, __LINE__)

// Token caches: emptied whenever the login state or the token changes.
void pkcs11_destroy_keys(PKCS11_TOKEN* token);
void pkcs11_destroy_certs(PKCS11_TOKEN* token);
void pkcs11_destroy_data_objects(PKCS11_TOKEN* token);
void pkcs11_destroy_token_caches(PKCS11_TOKEN* token);

enum pkcs11_key_kind {
    PKCS11_KIND_RSA = 1,
    PKCS11_KIND_GOST2001,
    PKCS11_KIND_GOST2012_256,
    PKCS11_KIND_GOST2012_512
};

struct PKCS11_key_private {
    PKCS11_TOKEN* token;
    CK_OBJECT_HANDLE object;
    pkcs11_key_kind kind;
};

struct PKCS11_cert_private {
    PKCS11_TOKEN* token;
    CK_OBJECT_HANDLE object;
};

#define PRIVKEY(key) (static_cast<PKCS11_key_private*>((key)->_private))
#define PRIVCERT(cert) (static_cast<PKCS11_cert_private*>((cert)->_private))
#define KEY2TOKEN(key) (PRIVKEY(key)->token)

// The slot's session handle and whether it is open, for a token.
bool pkcs11_token_session(PKCS11_TOKEN* token, CK_SESSION_HANDLE* session);
// The same for an operation that needs the session: raises P11_R_NO_SESSION when there is none.
bool pkcs11_need_session(PKCS11_TOKEN* token, CK_SESSION_HANDLE* session);
// True when the token's manufacturer is the maker's.
bool pkcs11_is_maker_token(PKCS11_TOKEN* token);

// Visits each object matching the template, one C_FindObjects at a time. -1 when there is no
// session, a find call fails (raised) or the visitor returns non-zero; C_FindObjectsFinal always
// ends a started search.
int pkcs11_for_each_object(PKCS11_TOKEN* token, CK_ATTRIBUTE* search, CK_ULONG count,
                           const std::function<int(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)>& visit);

// Keys.
void pkcs11_free_key(PKCS11_KEY* key);
p11_key_ref* pkcs11_new_key_ref(PKCS11_KEY* key);
void pkcs11_release_key_ref(p11_key_ref* ref);
int pkcs11_key_ref_size(p11_key_ref* ref);
int pkcs11_gost_params_to_nid(const unsigned char* der, size_t length);
BIGNUM* pkcs11_bn_from_bytes(const unsigned char* bytes, size_t length);
int pkcs11_get_evp_key_rsa(PKCS11_KEY* key, EVP_PKEY* pkey);
int pkcs11_get_evp_key_gost(PKCS11_KEY* key, EVP_PKEY* pkey, int nid);
int pkcs11_find_keys(PKCS11_TOKEN* token, CK_OBJECT_CLASS keyClass);
int pkcs11_init_key(PKCS11_TOKEN* token, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_OBJECT_CLASS keyClass);

// Closes the gap of a freed cache entry and shrinks the array (an empty array is freed).
// 0, or -1 with 0x408 when the shrink fails (the entries stay valid).
template <typename Entry>
int pkcs11_remove_cache_entry(Entry*& entries, int& count, int index) {
    const int remaining = count - 1;
    std::memmove(&entries[index], &entries[index + 1],
                 static_cast<size_t>(remaining - index) * sizeof(Entry));
    count = remaining;
    if (remaining == 0) {
        OPENSSL_free(entries);
        entries = nullptr;
        return 0;
    }
    auto* shrunk = static_cast<Entry*>(
        OPENSSL_realloc(entries, static_cast<size_t>(remaining) * sizeof(Entry)));
    if (shrunk == nullptr) {
        P11err(0, P11_R_NO_MEMORY);
        return -1;
    }
    entries = shrunk;
    return 0;
}

// Releases a token record's texts, caches and private part (the record itself stays).
void pkcs11_empty_token(PKCS11_TOKEN* token);
