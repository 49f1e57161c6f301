// Known answers of the GOST curve family: the standards' signature examples (public key, signature
// with the published nonce, verification) from tests/data/.
#include <gtest/gtest.h>

#include "ec_test_util.h"
#include "src/ec/ec_curves.h"
#include "src/ec/ec_key.h"

using namespace ectest;

namespace {

// The two named test curves map to their constants. Any other name is parsed as a numeric
// identifier, and std::stoi throws when it is not a number.
int curveOf(const std::string& name) {
    if (name == "test256") {
        return tv_crypt::ec::kCurveTest256;
    }
    if (name == "test512") {
        return tv_crypt::ec::kCurveTest512;
    }
    return std::stoi(name);
}

}  // namespace

TEST(EcVectorsTest, SignatureExamples) {
    const auto records = readVectors("ec_sign_vectors.txt");
    ASSERT_FALSE(records.empty());
    Context context;
    for (const auto& v : records) {
        SCOPED_TRACE(v.at("curve"));
        const int curve = curveOf(v.at("curve"));
        // n is the curve's byte length. leFromBeHex drops leading zero bytes only while the value
        // is longer than n, then reverses it and zero-pads it to n. For example, "00AB" with n = 1
        // gives AB.
        const size_t n = tv_crypt::ec::curveById(curve)->bytes;
        Key key;
        ASSERT_EQ(tv_crypt::ec::keyNewOnCurve(context.ctx, curve, &key.key), TV_CRYPT_OK);
        const Bytes d = leFromBeHex(v.at("d"), n);
        const Bytes pub = concat(leFromBeHex(v.at("qx"), n), leFromBeHex(v.at("qy"), n));
        // The key is set from the private part alone with the check flag. The following public-key
        // comparison therefore tests the point derived from d, as X||Y in little-endian.
        ASSERT_EQ(tv_crypt_ec_key_set(key.key, nullptr, 0, d.data(), n, 1), TV_CRYPT_OK);

        Bytes got(2 * n);
        size_t len = got.size();
        ASSERT_EQ(tv_crypt_ec_key_get_public(key.key, got.data(), &len), TV_CRYPT_OK);
        EXPECT_EQ(toHex(got), toHex(pub));

        const Bytes e = leFromBeHex(v.at("e"), n);
        const Bytes k = leFromBeHex(v.at("k"), n);
        const Bytes sig = concat(leFromBeHex(v.at("r"), n), leFromBeHex(v.at("s"), n));
        Bytes out(2 * n);
        len = out.size();
        // The vector's own nonce k makes the signature deterministic, so it must equal the
        // published r||s byte for byte.
        ASSERT_EQ(tv_crypt::ec::signWithNonce(key.key, e.data(), n, k.data(), out.data(), &len),
                  TV_CRYPT_OK);
        EXPECT_EQ(len, 2 * n);
        EXPECT_EQ(toHex(out), toHex(sig));

        // The published signature verifies under the public key alone; any flipped bit does not.
        Key verifier;
        ASSERT_EQ(tv_crypt::ec::keyNewOnCurve(context.ctx, curve, &verifier.key), TV_CRYPT_OK);
        ASSERT_EQ(tv_crypt_ec_key_set(verifier.key, pub.data(), pub.size(), nullptr, 0, 1),
                  TV_CRYPT_OK);
        EXPECT_EQ(tv_crypt_ec_verify(verifier.key, e.data(), n, sig.data(), sig.size()),
                  TV_CRYPT_OK);
        // Bit 0 and bit 8n-1 are the lowest and highest bits of r. Bit 8n+5 lies in s's first
        // byte, and bit 16n-9 is bit 7 of byte 2n-2, the top bit of s's next-to-last byte.
        for (size_t bit : {size_t{0}, 8 * n - 1, 8 * n + 5, 16 * n - 9}) {
            Bytes bad = sig;
            bad[bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
            EXPECT_NE(tv_crypt_ec_verify(verifier.key, e.data(), n, bad.data(), bad.size()),
                      TV_CRYPT_OK)
                << bit;
        }
        Bytes badHash = e;
        badHash[0] ^= 1;
        // A one-bit change in the hash must report the specific invalid-signature code rather than
        // any other error.
        EXPECT_EQ(tv_crypt_ec_verify(verifier.key, badHash.data(), n, sig.data(), sig.size()),
                  TV_CRYPT_ERR_INVALID_SIGNATURE);
    }
}
