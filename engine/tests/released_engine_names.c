/* A program that loads an engine through OpenSSL's dynamic loader, uses it, releases it and then
 * asks OpenSSL's tables what they still know of it: the digest and cipher names, the engines for
 * the digest, the cipher and the key type, and the names of the error libraries. Once the engine
 * is gone none of them may lead to it: a freed object would be read or called. Two ways to release
 * it: load and free, and init, default for everything, unregister and finish. Between the rounds
 * the engine loads again and works as before. Then the engine as programs use it without making
 * it a default: digests through the engine passed explicitly, alone and with the other engine the
 * default for everything; key generation, refused with a reason of the engine's own (beside
 * the other engine, refused so or giving a key that signs); both engines loaded, either released
 * first, in the four orders, the names leading to the one still loaded; a key held past the
 * release, refused with a reason of the engine's own; a second
 * load while it is loaded, refused likewise, and so is a copy of its file at another path; a
 * hundred loads and releases, after which OpenSSL's own error texts are all still there. With
 * both engines loaded, tvengine's cipher aliases give the parameter sets they name, whichever
 * engine serves the ciphers' shared names. Run under valgrind.
 * usage: released_engine_names ENGINE.so DIGEST CIPHER KEYTYPE [OTHER_ENGINE.so [COPY.so]]
 */
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <stdio.h>
#include <string.h>

#include "tv/standard_descriptors.h"

static const char* g_path;
static const char* g_otherPath;
static const char* g_copyPath;
static const char* g_digest;
static const char* g_cipher;
static const char* g_keyType;

static int fail(const char* round, const char* what) {
    fprintf(stderr, "FAIL: %s: %s\n", round, what);
    ERR_print_errors_fp(stderr);
    return 0;
}

/* The engine of the file loaded through OpenSSL's dynamic loader, or null with OpenSSL's errors
 * left on the queue. */
static ENGINE* loadFile(const char* path) {
    ENGINE* e = ENGINE_by_id("dynamic");
    if (e == NULL || !ENGINE_ctrl_cmd_string(e, "SO_PATH", path, 0) ||
        !ENGINE_ctrl_cmd_string(e, "LOAD", NULL, 0)) {
        ENGINE_free(e);
        return NULL;
    }
    return e;
}

static ENGINE* load(const char* round) {
    ENGINE* e = loadFile(g_path);
    if (e == NULL) {
        fail(round, "the engine does not load");
    }
    return e;
}

/* The digest and the cipher by name hash and encrypt a few bytes. */
static int namesWork(const char* round) {
    const unsigned char data[] = "a few bytes";
    const unsigned char key[32] = {1}, iv[16] = {2};
    unsigned char out[64];
    unsigned int outLength = 0;
    int length = 0;
    const EVP_MD* md = EVP_get_digestbyname(g_digest);
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(g_cipher);
    EVP_MD_CTX* mdCtx = EVP_MD_CTX_new();
    EVP_CIPHER_CTX* cipherCtx = EVP_CIPHER_CTX_new();
    const int ok = md != NULL && cipher != NULL && mdCtx != NULL && cipherCtx != NULL &&
                   EVP_DigestInit_ex(mdCtx, md, NULL) == 1 &&
                   EVP_DigestUpdate(mdCtx, data, sizeof data) == 1 &&
                   EVP_DigestFinal_ex(mdCtx, out, &outLength) == 1 &&
                   outLength == (unsigned int)EVP_MD_get_size(md) &&
                   EVP_EncryptInit_ex(cipherCtx, cipher, NULL, key, iv) == 1 &&
                   EVP_EncryptUpdate(cipherCtx, out, &length, data, sizeof data) == 1;
    EVP_MD_CTX_free(mdCtx);
    EVP_CIPHER_CTX_free(cipherCtx);
    return ok ? 1 : fail(round, "the digest or the cipher does not work by name");
}

/* tvengine's cipher aliases and what each gives for 16 zero bytes under the key 01 00..00 and the
 * IV 02 00..00: the parameter set its name promises, as libgcrypt computes it. */
struct AliasAnswer {
    const char* name;
    unsigned char expected[16];
};

static const struct AliasAnswer kAliases[] = {
    {"gost28147-cfb",
     {0x01, 0xfc, 0xed, 0xff, 0x6b, 0xbd, 0x7a, 0xc0, 0x85, 0x9f, 0x50, 0xa4, 0x24, 0xe3, 0x3d,
      0x6f}},
    {"gost28147-paramset_z-cbc",
     {0x01, 0xfc, 0xed, 0xff, 0x6b, 0xbd, 0x7a, 0xc0, 0x85, 0x9f, 0x50, 0xa4, 0x24, 0xe3, 0x3d,
      0x6f}},
    {"gost28147-paramset_a-cnt",
     {0xed, 0x0d, 0x8d, 0xc3, 0xdf, 0x43, 0xa4, 0xfd, 0x32, 0x2b, 0x6e, 0x75, 0x15, 0x0c, 0x4f,
      0x98}},
    {"gost28147-paramset_z-cnt",
     {0x36, 0x38, 0xae, 0x82, 0x61, 0x59, 0x10, 0x9f, 0x06, 0x04, 0xb6, 0xc6, 0xfe, 0x30, 0x25,
      0x98}},
    {"gost28147-paramset_z-ecb",
     {0x36, 0xae, 0xea, 0xe5, 0xa1, 0x5d, 0x6e, 0xbf, 0x36, 0xae, 0xea, 0xe5, 0xa1, 0x5d, 0x6e,
      0xbf}},
};

/* Each alias a loaded engine serves gives its set. */
static int aliasesGiveTheirSets(const char* round) {
    const unsigned char key[32] = {1}, iv[8] = {2}, zeros[16] = {0};
    int ok = 1;
    for (size_t i = 0; i < sizeof kAliases / sizeof kAliases[0]; ++i) {
        const EVP_CIPHER* cipher = EVP_get_cipherbyname(kAliases[i].name);
        if (cipher == NULL) {
            continue;
        }
        unsigned char out[16] = {0};
        int length = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        const int done = ctx != NULL && EVP_EncryptInit_ex(ctx, cipher, NULL, key, iv) == 1 &&
                         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                         EVP_EncryptUpdate(ctx, out, &length, zeros, sizeof zeros) == 1 &&
                         length == (int)sizeof out;
        EVP_CIPHER_CTX_free(ctx);
        if (!done || memcmp(out, kAliases[i].expected, sizeof out) != 0) {
            fprintf(stderr, "FAIL: %s: %s %s\n", round, kAliases[i].name,
                    done ? "encrypts with another parameter set" : "does not encrypt");
            ERR_print_errors_fp(stderr);
            ok = 0;
        }
    }
    return ok;
}

/* After release: nothing leads to the engine. What a table still holds is read, so that valgrind
 * shows whether it was freed. Every library number past OpenSSL's own is the engine's. */
static int nothingLeft(const char* round) {
    int ok = 1;
    const EVP_MD* md = EVP_get_digestbyname(g_digest);
    if (md != NULL) {
        fprintf(stderr, "FAIL: %s: %s still leads to a digest of %d bytes\n", round, g_digest,
                EVP_MD_get_size(md));
        ok = 0;
    }
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(g_cipher);
    if (cipher != NULL) {
        fprintf(stderr, "FAIL: %s: %s still leads to a cipher of %d-byte keys\n", round, g_cipher,
                EVP_CIPHER_get_key_length(cipher));
        ok = 0;
    }
    for (size_t i = 0; i < sizeof kAliases / sizeof kAliases[0]; ++i) {
        const EVP_CIPHER* alias = EVP_get_cipherbyname(kAliases[i].name);
        if (alias != NULL) {
            fprintf(stderr, "FAIL: %s: %s still leads to a cipher of %d-byte keys\n", round,
                    kAliases[i].name, EVP_CIPHER_get_key_length(alias));
            ok = 0;
        }
    }
    ENGINE* forDigest = ENGINE_get_digest_engine(OBJ_sn2nid(g_digest));
    ENGINE* forCipher = ENGINE_get_cipher_engine(OBJ_sn2nid(g_cipher));
    ENGINE* forKey = NULL;
    EVP_PKEY_asn1_find_str(&forKey, g_keyType, -1);
    if (forDigest != NULL || forCipher != NULL || forKey != NULL) {
        fprintf(stderr,
                "FAIL: %s: OpenSSL still has engine %s for the digest, %s for the cipher, "
                "%s for the key type\n",
                round, forDigest != NULL ? ENGINE_get_id(forDigest) : "none",
                forCipher != NULL ? ENGINE_get_id(forCipher) : "none",
                forKey != NULL ? ENGINE_get_id(forKey) : "none");
        ok = 0;
    }
    for (int library = ERR_LIB_USER; library <= 255; ++library) {
        const char* name = ERR_lib_error_string(ERR_PACK(library, 0, 0));
        if (name != NULL) {
            fprintf(stderr, "FAIL: %s: error library %d is still named \"%s\"\n", round, library,
                    name);
            ok = 0;
        }
    }
    return ok;
}

static int loadAndFree(const char* round) {
    ENGINE* e = load(round);
    if (e == NULL) {
        return 0;
    }
    const int named =
        EVP_get_digestbyname(g_digest) != NULL && EVP_get_cipherbyname(g_cipher) != NULL;
    if (!named) {
        fail(round, "the digest or the cipher has no name while the engine is loaded");
    }
    ENGINE_free(e);
    return nothingLeft(round) && named;
}

static int initDefaultUnregisterFinish(const char* round) {
    ENGINE* e = load(round);
    if (e == NULL) {
        return 0;
    }
    if (ENGINE_init(e) != 1) {
        ENGINE_free(e);
        return fail(round, "the engine does not start");
    }
    int ok = ENGINE_set_default(e, ENGINE_METHOD_ALL) == 1 && namesWork(round);
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_unregister_digests(e);
    ENGINE_unregister_ciphers(e);
    ENGINE_unregister_RAND(e);
    ok = ENGINE_finish(e) == 1 && ok;
    ENGINE_free(e);
    return nothingLeft(round) && ok;
}

/* Streebog-256 of the standard's first example through the engine passed explicitly. */
static int explicitDigestWorks(const char* round, ENGINE* e) {
    static const char m1[] = "012345678901234567890123456789012345678901234567890123456789012";
    static const unsigned char expected[32] = {0x9d, 0x15, 0x1e, 0xef, 0xd8, 0x59, 0x0b, 0x89,
                                               0xda, 0xa6, 0xba, 0x6c, 0xb7, 0x4a, 0xf9, 0x27,
                                               0x5d, 0xd0, 0x51, 0x02, 0x6b, 0xb1, 0x49, 0xa4,
                                               0x52, 0xfd, 0x84, 0xe5, 0xe5, 0x7b, 0x55, 0x00};
    unsigned char out[64];
    unsigned int length = 0;
    const EVP_MD* md = ENGINE_get_digest(e, NID_id_GostR3411_2012_256);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const int ok = md != NULL && ctx != NULL && EVP_DigestInit_ex(ctx, md, e) == 1 &&
                   EVP_DigestUpdate(ctx, m1, sizeof m1 - 1) == 1 &&
                   EVP_DigestFinal_ex(ctx, out, &length) == 1 && length == sizeof expected &&
                   memcmp(out, expected, sizeof expected) == 0;
    EVP_MD_CTX_free(ctx);
    return ok ? 1
              : fail(round, "the engine's digest, passed explicitly, does not give the example");
}

/* Whether the queue holds a reason of an engine's own: a library past OpenSSL's, a reason of that
 * library (not one of OpenSSL's common reasons such as "internal error") with a text. The queue is
 * emptied. */
static int engineReasonQueued(void) {
    int named = 0;
    unsigned long error;
    while ((error = ERR_get_error()) != 0) {
        named = named || (ERR_GET_LIB(error) >= ERR_LIB_USER && ERR_GET_RFLAGS(error) == 0 &&
                          ERR_reason_error_string(error) != NULL);
    }
    return named;
}

/* No key of KEYTYPE comes through the engine passed explicitly while no engine is the default for
 * key types (OpenSSL types keys only through an engine in its tables): the engine says why. */
static int explicitKeygenRefusedNamed(const char* round, ENGINE* e) {
    EVP_PKEY* key = NULL;
    ERR_clear_error();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(OBJ_sn2nid(g_keyType), e);
    const int ok = ctx != NULL && EVP_PKEY_keygen_init(ctx) == 1 &&
                   EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") > 0 &&
                   EVP_PKEY_keygen(ctx, &key) != 1 && engineReasonQueued();
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok ? 1 : fail(round, "key generation without a default engine gives no reason");
}

/* A key of KEYTYPE made through the engine passed explicitly while another engine is the default
 * for everything, whose methods then serve the key type: refused with a reason of the engine's
 * own, or a key that signs and verifies (never one that fails only when used). */
static int explicitKeygenBesideOtherSigns(const char* round, ENGINE* e) {
    EVP_PKEY* key = NULL;
    ERR_clear_error();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(OBJ_sn2nid(g_keyType), e);
    const int made = ctx != NULL && EVP_PKEY_keygen_init(ctx) == 1 &&
                     EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") > 0 &&
                     EVP_PKEY_keygen(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!made) {
        EVP_PKEY_free(key);
        return engineReasonQueued() ? 1
                                    : fail(round,
                                           "key generation beside the other engine gives "
                                           "no reason");
    }
    static const unsigned char message[] = "abc";
    unsigned char signature[256];
    size_t length = sizeof signature;
    const EVP_MD* md = EVP_get_digestbyname(g_digest);
    EVP_MD_CTX* md_ctx = EVP_MD_CTX_new();
    int ok = md_ctx != NULL && EVP_DigestSignInit(md_ctx, NULL, md, NULL, key) == 1 &&
             EVP_DigestSign(md_ctx, signature, &length, message, sizeof message) == 1;
    EVP_MD_CTX_reset(md_ctx);
    ok = ok && EVP_DigestVerifyInit(md_ctx, NULL, md, NULL, key) == 1 &&
         EVP_DigestVerify(md_ctx, signature, length, message, sizeof message) == 1;
    EVP_MD_CTX_free(md_ctx);
    EVP_PKEY_free(key);
    return ok ? 1 : fail(round, "a key made beside the other engine does not sign");
}

/* Digests (and, with no default engine, keys) through the engine passed explicitly, which no table
 * holds as a default; with `other`, another engine is the default for everything meanwhile. */
static int explicitEngine(const char* round, ENGINE* other) {
    ENGINE* e = load(round);
    if (e == NULL) {
        return 0;
    }
    int ok = ENGINE_init(e) == 1 || fail(round, "the engine does not start");
    ok = ok && explicitDigestWorks(round, e) &&
         (other != NULL ? explicitKeygenBesideOtherSigns(round, e)
                        : explicitKeygenRefusedNamed(round, e));
    ERR_clear_error();
    ENGINE_finish(e);
    ENGINE_free(e);
    return other != NULL ? ok : nothingLeft(round) && ok;
}

static int explicitWithOtherDefault(const char* round) {
    ENGINE* other = loadFile(g_otherPath);
    if (other == NULL || ENGINE_init(other) != 1 ||
        ENGINE_set_default(other, ENGINE_METHOD_ALL) != 1) {
        ENGINE_free(other);
        return fail(round, "the other engine does not load as the default");
    }
    int ok = explicitEngine(round, other);
    ENGINE_unregister_pkey_asn1_meths(other);
    ENGINE_unregister_pkey_meths(other);
    ENGINE_unregister_digests(other);
    ENGINE_unregister_ciphers(other);
    ENGINE_unregister_RAND(other);
    ok = ENGINE_finish(other) == 1 && ok;
    ENGINE_free(other);
    return nothingLeft(round) && ok;
}

/* An engine whose methods OpenSSL's tables hold no more: finished and freed. */
static int release(ENGINE* e) {
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_unregister_digests(e);
    ENGINE_unregister_ciphers(e);
    ENGINE_unregister_RAND(e);
    const int ok = ENGINE_finish(e) == 1;
    ENGINE_free(e);
    return ok;
}

static ENGINE* loadAsDefault(const char* round, const char* path) {
    ENGINE* e = loadFile(path);
    if (e == NULL || ENGINE_init(e) != 1) {
        ENGINE_free(e);
        fail(round, "an engine does not load");
        return NULL;
    }
    if (ENGINE_set_default(e, ENGINE_METHOD_ALL) != 1) {
        release(e);
        fail(round, "an engine does not become the default");
        return NULL;
    }
    return e;
}

/* The digest's and the ciphers' names lead to the engine's own methods, which work. */
static int namesLeadTo(const char* round, ENGINE* e) {
    const char* ciphers[] = {g_cipher, "kuznyechik-cbc"};
    int ok = EVP_get_digestbyname(g_digest) != NULL &&
             EVP_get_digestbyname(g_digest) == ENGINE_get_digest(e, OBJ_sn2nid(g_digest));
    for (size_t i = 0; i < sizeof ciphers / sizeof ciphers[0]; ++i) {
        const EVP_CIPHER* cipher = EVP_get_cipherbyname(ciphers[i]);
        ok = ok && cipher != NULL && cipher == ENGINE_get_cipher(e, OBJ_sn2nid(ciphers[i]));
    }
    return ok ? namesWork(round)
              : fail(round, "a name does not lead to the method of the engine still loaded");
}

/* Both engines loaded, each the default in its turn, and one of them released: the names lead to
 * the other's methods, also once it is the default again; released too, it leaves nothing. In the
 * four orders of loading and releasing. */
static int bothEnginesInEachOrder(void) {
    const char* paths[2] = {g_path, g_otherPath};
    int ok = 1;
    for (int first = 0; first < 2; ++first) {
        for (int gone = 0; gone < 2; ++gone) {
            char round[96];
            snprintf(round, sizeof round, "%s engine loaded first, the %s loaded released",
                     first == 0 ? "this" : "the other", gone == 0 ? "first" : "second");
            ENGINE* loaded[2] = {loadAsDefault(round, paths[first]), NULL};
            loaded[1] = loaded[0] != NULL ? loadAsDefault(round, paths[1 - first]) : NULL;
            if (loaded[1] == NULL) {
                if (loaded[0] != NULL) {
                    release(loaded[0]);
                }
                ok = 0;
                continue;
            }
            ENGINE* kept = loaded[1 - gone];
            int roundOk = aliasesGiveTheirSets(round);
            roundOk = release(loaded[gone]) && namesLeadTo(round, kept) && roundOk;
            roundOk = ENGINE_set_default(kept, ENGINE_METHOD_ALL) == 1 &&
                      namesLeadTo(round, kept) && roundOk;
            roundOk = release(kept) && roundOk;
            ok = nothingLeft(round) && roundOk && ok;
        }
    }
    return ok;
}

/* A key of KEYTYPE held past the engine's release cannot be used, and the engine says why. */
static int heldKeyNamed(const char* round) {
    ENGINE* e = loadAsDefault(round, g_path);
    if (e == NULL) {
        return 0;
    }
    EVP_PKEY* key = NULL;
    EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_id(OBJ_sn2nid(g_keyType), NULL);
    int ok = make != NULL && EVP_PKEY_keygen_init(make) == 1 &&
             EVP_PKEY_CTX_ctrl_str(make, "paramset", "A") > 0 && EVP_PKEY_keygen(make, &key) == 1;
    EVP_PKEY_CTX_free(make);
    ok = release(e) && (ok || fail(round, "no key is made"));
    ERR_clear_error();
    EVP_PKEY_CTX* use = key != NULL ? EVP_PKEY_CTX_new(key, NULL) : NULL;
    const int refusedNamed = use == NULL && engineReasonQueued();
    ok = (refusedNamed || fail(round, "a key held past the release is used, or refused unnamed")) &&
         ok;
    EVP_PKEY_CTX_free(use);
    EVP_PKEY_free(key);
    return nothingLeft(round) && ok;
}

/* A second load while the engine is loaded is refused, with a reason of the engine's own library
 * on the queue beside OpenSSL's. */
static int secondLoadNamed(const char* round) {
    ENGINE* e = load(round);
    if (e == NULL) {
        return 0;
    }
    ERR_clear_error();
    ENGINE* second = loadFile(g_path);
    int ok = second == NULL || fail(round, "a second load in the process succeeds");
    ok = (engineReasonQueued() ||
          fail(round, "no reason of the engine's own for the refused second load")) &&
         ok;
    ENGINE_free(second);
    ENGINE_free(e);
    return nothingLeft(round) && ok;
}

/* A copy of the engine's file at another path, loaded while the engine is loaded and the default,
 * is refused with a reason of the engine's own (its release would take back the names the engine
 * serves): the names lead to the engine's methods all along. */
static int copyRefusedNamed(const char* round) {
    ENGINE* e = loadAsDefault(round, g_path);
    if (e == NULL) {
        return 0;
    }
    ERR_clear_error();
    ENGINE* copy = loadFile(g_copyPath);
    int ok = copy == NULL || fail(round, "a copy of the engine's file loads beside it");
    ok = (engineReasonQueued() ||
          fail(round, "no reason of the engine's own for the refused copy")) &&
         ok;
    if (copy != NULL && ENGINE_init(copy) == 1) {
        ENGINE_set_default(copy, ENGINE_METHOD_ALL);
        release(copy);
    } else {
        ENGINE_free(copy);
    }
    ok = namesLeadTo(round, e) && ok;
    ok = release(e) && ok;
    return nothingLeft(round) && ok;
}

/* The reason texts OpenSSL's own libraries have registered. */
static int ownReasonTexts(void) {
    int count = 0;
    for (int library = 1; library < ERR_LIB_USER; ++library) {
        for (int reason = 1; reason < 1024; ++reason) {
            count += ERR_reason_error_string(ERR_PACK(library, 0, reason)) != NULL;
        }
    }
    return count;
}

/* Each load may take error library numbers; they must not wrap onto OpenSSL's own (8 bits hold
 * them), whose texts a release would then unload. */
static int manyLoads(const char* round) {
    const int before = ownReasonTexts();
    for (int i = 0; i < 100; ++i) {
        ENGINE* e = load(round);
        if (e == NULL) {
            return 0;
        }
        ENGINE_free(e);
    }
    const int after = ownReasonTexts();
    const unsigned long invalidKeyLength = ERR_PACK(ERR_LIB_EVP, 0, EVP_R_INVALID_KEY_LENGTH);
    const char* text = ERR_reason_error_string(invalidKeyLength);
    if (after != before || text == NULL || strcmp(text, "invalid key length") != 0) {
        fprintf(stderr,
                "FAIL: %s: OpenSSL's own libraries have %d reason texts (%d before); EVP's "
                "\"invalid key length\" reads \"%s\"\n",
                round, after, before, text != NULL ? text : "(none)");
        return 0;
    }
    return nothingLeft(round);
}

int main(int argc, char** argv) {
    tv_open_standard_descriptors();
    if (argc < 5 || argc > 7) {
        fprintf(stderr, "usage: %s ENGINE.so DIGEST CIPHER KEYTYPE [OTHER_ENGINE.so [COPY.so]]\n",
                argv[0]);
        return 2;
    }
    g_path = argv[1];
    g_digest = argv[2];
    g_cipher = argv[3];
    g_keyType = argv[4];
    g_otherPath = argc >= 6 ? argv[5] : NULL;
    g_copyPath = argc == 7 ? argv[6] : NULL;
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
    int ok = loadAndFree("load and free");
    ok = initDefaultUnregisterFinish("init, default, unregister, finish") && ok;
    ok = loadAndFree("load and free again") && ok;
    ok = explicitEngine("explicit engine, no default", NULL) && ok;
    if (g_otherPath != NULL) {
        ok = explicitWithOtherDefault("explicit engine, the other the default") && ok;
        ok = bothEnginesInEachOrder() && ok;
    }
    ok = heldKeyNamed("a key held past the release") && ok;
    ok = secondLoadNamed("a second load") && ok;
    if (g_copyPath != NULL) {
        ok = copyRefusedNamed("a copy from another file") && ok;
    }
    ok = manyLoads("a hundred loads") && ok;
    return ok ? 0 : 1;
}
