// Point conversions between OpenSSL and tv_crypt.
#include "crypto/point_conv.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <memory>
#include <vector>

#include "orig/gost_key_params.h"
#include "tv/openssl_handles.h"
#include "util/der_octets.h"
#include "util/errors.h"

// Writes the public point as little-endian X followed by little-endian Y, each half of the curve's
// public size; for example a size of 128 puts X in bytes 0..63 and Y in 64..127.
int point2lebinpad(const EC_KEY* key, unsigned char* buffer, size_t* length) {
    if (key == nullptr || length == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const EC_GROUP* group = EC_KEY_get0_group(key);
    if (group == nullptr) {
        TVENG_ERR(tveng::no_ec_group);
        return 0;
    }
    // A size of 0 means the curve has no GOST public size, and the key is rejected as wrong_key.
    const size_t size = tveng::gostCurvePublicSize(EC_GROUP_get_curve_name(group));
    if (size == 0) {
        TVENG_ERR(tveng::wrong_key);
        return 0;
    }
    // With a NULL buffer only the size is reported; the group must still be present, but the
    // public key is not needed.
    if (buffer == nullptr) {
        *length = size;
        return 1;
    }
    if (*length < size) {
        TVENG_ERR(tveng::buffer_too_small);
        return 0;
    }
    const EC_POINT* pub = EC_KEY_get0_public_key(key);
    if (pub == nullptr) {
        TVENG_ERR(tveng::no_public_key);
        return 0;
    }
    openssl::BignumPtr x(BN_new()), y(BN_new());
    const int half = static_cast<int>(size / 2);
    // BN_bn2lebinpad returns -1 when a coordinate does not fit in half bytes, and that fails the
    // != half test.
    if (!x || !y || EC_POINT_get_affine_coordinates(group, pub, x.get(), y.get(), nullptr) != 1 ||
        BN_bn2lebinpad(x.get(), buffer, half) != half ||
        BN_bn2lebinpad(y.get(), buffer + half, half) != half) {
        TVENG_ERR(ERR_R_EC_LIB);
        return 0;
    }
    *length = size;
    return 1;
}

// Reads the layout point2lebinpad writes: the first half of the buffer is X and the second is Y,
// both little-endian.
int tv_eng_set_ossl_pub_key_from_buf(EC_KEY* key, const unsigned char* buffer, size_t length) {
    if (key == nullptr || buffer == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const EC_GROUP* group = EC_KEY_get0_group(key);
    if (group == nullptr) {
        TVENG_ERR(tveng::no_ec_group);
        return 0;
    }
    // The length must split into two equal halves; its match to the curve size is judged only by
    // the point checks below.
    if (length == 0 || length % 2 != 0) {
        TVENG_ERR(tveng::wrong_key);
        return 0;
    }
    const int half = static_cast<int>(length / 2);
    openssl::BignumPtr x(BN_lebin2bn(buffer, half, nullptr));
    openssl::BignumPtr y(BN_lebin2bn(buffer + half, half, nullptr));
    openssl::EcPointPtr point(EC_POINT_new(group));
    if (!x || !y || !point) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // A point whose coordinates are not on the group's curve is rejected as wrong_key before it
    // reaches the key.
    if (EC_POINT_set_affine_coordinates(group, point.get(), x.get(), y.get(), nullptr) != 1 ||
        EC_POINT_is_on_curve(group, point.get(), nullptr) != 1) {
        TVENG_ERR(tveng::wrong_key);
        return 0;
    }
    // EC_KEY_set_public_key stores its own copy, so the point handle can free its point when it
    // goes out of scope.
    if (EC_KEY_set_public_key(key, point.get()) != 1) {
        TVENG_ERR(ERR_R_EC_LIB);
        return 0;
    }
    return 1;
}

int tv_eng_set_ossl_pub_key_from_octets(EC_KEY* key, const unsigned char* der, size_t length) {
    if (key == nullptr || der == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const EC_GROUP* group = EC_KEY_get0_group(key);
    if (group == nullptr) {
        TVENG_ERR(tveng::no_ec_group);
        return 0;
    }
    // The DER OCTET STRING is unwrapped, and its contents are parsed as an OpenSSL octet-encoded
    // point, not as the little-endian halves of from_buf.
    const openssl::Asn1OctetStringPtr octets = tveng::octetsFromDer(der, static_cast<long>(length));
    openssl::EcPointPtr point(EC_POINT_new(group));
    if (!octets || !point ||
        EC_POINT_oct2point(group, point.get(), ASN1_STRING_get0_data(octets.get()),
                           static_cast<size_t>(ASN1_STRING_length(octets.get())), nullptr) != 1) {
        TVENG_ERR(tveng::wrong_key);
        return 0;
    }
    if (EC_KEY_set_public_key(key, point.get()) != 1) {
        TVENG_ERR(ERR_R_EC_LIB);
        return 0;
    }
    return 1;
}

int tv_eng_set_ossl_pub_key_from_crypt(EC_KEY* key, tv_crypt_ec_key* crypt) {
    size_t length = 0;
    // The first call with a NULL buffer only gets the length; the second fills a buffer of that
    // length.
    int rc = tv_crypt_ec_key_get_public(crypt, nullptr, &length);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    std::vector<unsigned char> pub(length);
    rc = tv_crypt_ec_key_get_public(crypt, pub.data(), &length);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    // The tv_crypt public key is parsed with the same little-endian X-then-Y layout that
    // tv_eng_set_ossl_pub_key_from_buf reads.
    if (tv_eng_set_ossl_pub_key_from_buf(key, pub.data(), length) != 1) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}
