// What the engine's gtest suites share: byte strings and OpenSSL handles, error-queue checks, GOST
// key generation and inspection, and loading the engine for a test or a suite and unloading it
// again. Used by the engine/tests/*_test.cpp suites.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "tv/openssl_handles.h"
#include "tv_engine.h"
#include "util/errors.h"

namespace tvtest {

using Bytes = std::vector<unsigned char>;

inline Bytes randomBytes(size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

// Whether the last error on the queue is the engine reason.
inline bool lastErrorIs(int reason) {
    const unsigned long e = ERR_peek_last_error();
    return ERR_GET_LIB(e) == ERR_TVENG_library_code() && ERR_GET_REASON(e) == reason;
}

// Whether the reason of the library is anywhere on the queue (OpenSSL may add its own errors
// behind ours); the queue is emptied.
inline bool errorQueued(int library, int reason) {
    bool found = false;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        found = found || (ERR_GET_LIB(e) == library && ERR_GET_REASON(e) == reason);
    }
    return found;
}

inline bool gostErrorQueued(int reason) {
    return errorQueued(tveng::gostLibraryCode(), reason);
}

// A GOST key of the algorithm generated through the engine for the parameter set, or NULL.
inline openssl::EvpPkeyPtr generateGostKey(ENGINE* engine, int nid, const char* paramset) {
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(nid, engine));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        return openssl::EvpPkeyPtr(nullptr);
    }
    return openssl::EvpPkeyPtr(key);
}

// The EC_KEY inside an EC or GOST key, and the NID of its parameter set.
inline const EC_KEY* ecOf(const EVP_PKEY* pkey) {
    return static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
}

inline int curveOf(const EVP_PKEY* pkey) {
    return EC_GROUP_get_curve_name(EC_KEY_get0_group(ecOf(pkey)));
}

// Loads the engine and takes a functional reference; `asDefault` also makes it the default for
// every method. A failure is fatal for the calling set-up.
inline void startEngine(ENGINE** engine, bool asDefault) {
    ASSERT_EQ(tv_eng_load_engine(), 1);
    *engine = tv_eng_get0_engine();
    ASSERT_EQ(ENGINE_init(*engine), 1);
    if (asDefault) {
        ASSERT_EQ(ENGINE_set_default(*engine, ENGINE_METHOD_ALL), 1);
    }
}

// Undoes startEngine: the default registrations, the functional reference, the engine.
inline void stopEngine(ENGINE* engine, bool wasDefault) {
    if (wasDefault) {
        ENGINE_unregister_pkey_asn1_meths(engine);
        ENGINE_unregister_pkey_meths(engine);
        ENGINE_unregister_digests(engine);
        ENGINE_unregister_ciphers(engine);
    }
    EXPECT_EQ(ENGINE_finish(engine), 1);
    EXPECT_EQ(tv_eng_unload_engine(), 1);
}

// The engine loaded (neither initialised nor default) for each test.
class EngineLoaded : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(tv_eng_load_engine(), 1); }
    void TearDown() override { EXPECT_EQ(tv_eng_unload_engine(), 1); }
};

// The engine of the running EngineSuite.
inline ENGINE* g_engine = nullptr;

// A suite with the engine loaded once, without OpenSSL's configuration file, as the default for
// every method; the error queue is cleared before each test.
class EngineSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        startEngine(&g_engine, true);
    }
    static void TearDownTestSuite() { stopEngine(g_engine, true); }
    void SetUp() override { ERR_clear_error(); }
};

}  // namespace tvtest
