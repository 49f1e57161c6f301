// Private parts of the token access library's records, shared by its source files only.
#pragma once

#include "err.h"
#include "libp11.h"
#include "p11_session.h"

struct pkcs11_module;  // loaded-module record (os_call)

struct PKCS11_ctx_private {
    CK_FUNCTION_LIST* method;
    TV_FUNCTION_LIST_EXTENDED* extended;
    pkcs11_module* module;  // this context's own module; never shared with another context
};

struct PKCS11_slot_private {
    PKCS11_CTX* parent;
    unsigned char haveSession;
    unsigned char loggedIn;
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

// Module loading (os_call).
pkcs11_module* C_LoadModule(const char* path, CK_FUNCTION_LIST** list,
                            TV_FUNCTION_LIST_EXTENDED** extended);
CK_RV C_UnloadModule(pkcs11_module* module);

// Token caches: emptied whenever the login state or the token changes.
void pkcs11_destroy_keys(PKCS11_TOKEN* token);
void pkcs11_destroy_certs(PKCS11_TOKEN* token);
void pkcs11_destroy_data_objects(PKCS11_TOKEN* token);
void pkcs11_destroy_token_caches(PKCS11_TOKEN* token);

// Releases a token record's texts, caches and private part (the record itself stays).
void pkcs11_empty_token(PKCS11_TOKEN* token);
