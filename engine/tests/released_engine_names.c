/* A program that loads an engine through OpenSSL's dynamic loader, uses it, releases it and then
 * asks OpenSSL's tables what they still know of it: the digest and cipher names, the engines for
 * the digest, the cipher and the key type, and the names of the error libraries. Once the engine
 * is gone (and its file unmapped) none of them may lead to it: a freed object would be read or
 * called. Two ways to release it: load and free, and init, default for everything, unregister
 * and finish. Between the rounds the engine loads again and works as before. Run under valgrind.
 * usage: released_engine_names ENGINE.so DIGEST CIPHER KEYTYPE
 */
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <stdio.h>
#include <string.h>

static const char* g_path;
static const char* g_digest;
static const char* g_cipher;
static const char* g_keyType;

static int fail(const char* round, const char* what) {
    fprintf(stderr, "FAIL: %s: %s\n", round, what);
    ERR_print_errors_fp(stderr);
    return 0;
}

static ENGINE* load(const char* round) {
    ENGINE* e = ENGINE_by_id("dynamic");
    if (e == NULL || !ENGINE_ctrl_cmd_string(e, "SO_PATH", g_path, 0) ||
        !ENGINE_ctrl_cmd_string(e, "LOAD", NULL, 0)) {
        ENGINE_free(e);
        fail(round, "the engine does not load");
        return NULL;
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

/* After release: nothing leads to the engine. What a table still holds is read, so that valgrind
 * shows whether it was freed. `firstLibrary` is the first error library number the engine may
 * have taken. */
static int nothingLeft(const char* round, int firstLibrary) {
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
    for (int library = firstLibrary; library < firstLibrary + 16; ++library) {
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
    const int firstLibrary = ERR_get_next_error_library() + 1;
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
    return nothingLeft(round, firstLibrary) && named;
}

static int initDefaultUnregisterFinish(const char* round) {
    const int firstLibrary = ERR_get_next_error_library() + 1;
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
    return nothingLeft(round, firstLibrary) && ok;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s ENGINE.so DIGEST CIPHER KEYTYPE\n", argv[0]);
        return 2;
    }
    g_path = argv[1];
    g_digest = argv[2];
    g_cipher = argv[3];
    g_keyType = argv[4];
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
    int ok = loadAndFree("load and free");
    ok = initDefaultUnregisterFinish("init, default, unregister, finish") && ok;
    ok = loadAndFree("load and free again") && ok;
    return ok ? 0 : 1;
}
