// What the crypto context prepares in OpenSSL at start, for tests that run without it: the tvgost
// engine bound as the default, and the program's identifiers with their string rules. Also key
// generation for request and time-stamp tests (RSA keys: test_rsa_keys.h).
#pragma once

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <string>

#include "engine.h"
#include "support/test_rsa_keys.h"
#include "tv/openssl_handles.h"

namespace coretest {

inline bool prepareOpenssl() {
    static const bool prepared = [] {
        if (ENGINE_load_tvgost() != 1) {
            return false;
        }
        ENGINE* engine = ENGINE_by_id("tvgost");
        const bool initialised = engine != nullptr && ENGINE_init(engine) == 1;
        const bool bound = initialised && ENGINE_set_default(engine, ENGINE_METHOD_ALL) == 1;
        // The defaults hold their own references; ours would keep the engine alive at exit.
        if (initialised) {
            ENGINE_finish(engine);
        }
        ENGINE_free(engine);
        struct Rule {
            const char* oid;
            const char* name;
            long max;
        };
        for (const Rule& rule :
             {Rule{"1.2.643.3.131.1.1", "INN", 12}, Rule{"1.2.643.100.4", "INNLE", 10},
              Rule{"1.2.643.100.1", "OGRN", 13}, Rule{"1.2.643.100.5", "OGRNIP", 15},
              Rule{"1.2.643.100.3", "SNILS", 11}}) {
            int nid = OBJ_txt2nid(rule.oid);
            if (nid == NID_undef) {
                nid = OBJ_create(rule.oid, rule.name, rule.name);
            }
            ASN1_STRING_TABLE_add(nid, 1, rule.max, B_ASN1_NUMERICSTRING, STABLE_NO_MASK);
        }
        ERR_clear_error();
        return bound;
    }();
    return prepared;
}

// A software GOST key of the engine ("gost2012_256" ...) with the parameter set.
inline openssl::EvpPkeyPtr generateGostKey(int type, const char* paramset) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(type, nullptr);
    EVP_PKEY* key = nullptr;
    const bool made = context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
                      EVP_PKEY_CTX_ctrl_str(context, "paramset", paramset) == 1 &&
                      EVP_PKEY_keygen(context, &key) == 1;
    EVP_PKEY_CTX_free(context);
    EXPECT_TRUE(made) << type << " " << paramset;
    return openssl::EvpPkeyPtr(made ? key : nullptr);
}

}  // namespace coretest
