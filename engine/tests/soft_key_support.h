// Software GOST keys for the key tests: an EC_KEY on a GOST curve with a software key attached,
// the libgcrypt S-expression handle, and a fixture with libgcrypt and the engine loaded.
// Used by soft_ec_key_test.cpp, gost_key_ops_test.cpp and (the S-expression handle)
// gost_keyx_test.cpp.
#pragma once

#include <gcrypt.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>

#include <memory>

#include "crypto/point_conv.h"
#include "engine_test_support.h"
#include "gost-common/gost_curves.h"
#include "soft/soft_ec_key.h"

namespace tvtest {

struct SexpDeleter {
    void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpDeleter>;

// An EC_KEY on a GOST curve with a software key attached; frees the key object first.
struct SoftKey {
    SoftKey(int algorithm, int paramNid) : ec(EC_KEY_new()) {
        openssl::EcGroupPtr group(gost_curve_new_group(paramNid, false));
        if (ec && group && EC_KEY_set_group(ec.get(), group.get()) == 1) {
            obj = tv_eng_soft_ec_key_wrap(ec.get(), algorithm, paramNid);
        }
    }
    ~SoftKey() {
        if (obj.ops != nullptr) {
            obj.ops->free(&obj);
        }
    }
    SoftKey(const SoftKey&) = delete;
    SoftKey& operator=(const SoftKey&) = delete;

    int generate() { return reinterpret_cast<tveng::GenerateFn>(obj.ops->generate)(&obj); }
    int setPrivate(const BIGNUM* d) {
        return reinterpret_cast<tveng::SetPrivateFn>(obj.ops->set_private)(&obj, d);
    }
    int setPublic(const Bytes& xy) {
        return reinterpret_cast<tveng::SetPublicFn>(obj.ops->set_public)(&obj, xy.data(),
                                                                         xy.size());
    }
    Bytes publicXy() const {
        size_t length = 0;
        EXPECT_EQ(point2lebinpad(ec.get(), nullptr, &length), 1);
        Bytes out(length);
        EXPECT_EQ(point2lebinpad(ec.get(), out.data(), &length), 1);
        return out;
    }
    int derive(void* slot, const Bytes& peer, const Bytes& ukm, Bytes& out) {
        const tveng::GostDeriveParams params{peer.data(), peer.size(), ukm.data(), ukm.size()};
        return reinterpret_cast<tveng::DeriveFn>(slot)(&obj, &params, out.data(), out.size());
    }

    openssl::EcKeyPtr ec;
    tveng::EngKeyObj obj{nullptr, nullptr};
};

// libgcrypt initialised once; the engine loaded (not as default) for each test.
class SoftKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gcry_check_version(nullptr); }
    void SetUp() override { startEngine(&m_engine, false); }
    void TearDown() override { stopEngine(m_engine, false); }
    ENGINE* m_engine = nullptr;
};

}  // namespace tvtest
