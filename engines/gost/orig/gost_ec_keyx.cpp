// VKO key agreement and CryptoPro key transport (GOST_KEY_TRANSPORT) in software.
#include "gost_ec_keyx.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "crypt_context.h"
#include "gost89_params.h"
#include "gost-common/gost_asn1.h"
#include "gost_crypt_keys.h"
#include "gost_ec_sign.h"
#include "gost_err.h"
#include "gost_keys.h"
#include "gost_sign_pmeth.h"
#include "tv/secure_bytes.h"

namespace {

// UKM 8 bytes, content key and KEK 32, MAC 4. A wrapped record laid out as UKM || key || MAC takes
// 44 bytes.
constexpr size_t kUkmSize = 8;
constexpr size_t kKeySize = 32;
constexpr size_t kMacSize = 4;

gost_pmeth_data* dataOf(EVP_PKEY_CTX* ctx) {
    return static_cast<gost_pmeth_data*>(EVP_PKEY_CTX_get_data(ctx));
}

EC_KEY* ecOf(EVP_PKEY* pkey) {
    return pkey != nullptr ? static_cast<EC_KEY*>(EVP_PKEY_get0(pkey)) : nullptr;
}

// A fresh key pair of the recipient's type on the recipient's parameter set.
openssl::EvpPkeyPtr ephemeralFor(EVP_PKEY* recipient) {
    openssl::EvpPkeyPtr key(EVP_PKEY_new());
    // The ephemeral key copies the recipient's parameters, so both VKO inputs lie on the same
    // curve.
    if (!key || !EVP_PKEY_copy_parameters(key.get(), recipient) ||
        !gost_ec_keygen(ecOf(key.get()))) {
        return nullptr;
    }
    return key;
}

bool setOctets(ASN1_OCTET_STRING* target, const unsigned char* bytes, size_t length) {
    return ASN1_OCTET_STRING_set(target, bytes, static_cast<int>(length)) == 1;
}

}  // namespace

// Writes a 32-byte key into out and returns 32, or returns 0. The UKM is read as exactly 8 bytes.
// Both 2012 digests select the 256-bit Streebog VKO, and the 1994 digest selects the CryptoPro
// variant. On a tv_crypt failure the 32 output bytes are wiped.
int vko_compute_key(unsigned char* out, size_t outLen, const EC_POINT* peer, EC_KEY* own,
                    const unsigned char* ukm, int digestNid) {
    int selector;
    switch (digestNid) {
        case NID_id_GostR3411_94:
            selector = TV_CRYPT_VKO_GOSTR3411_94_CRYPTOPRO;
            break;
        case NID_id_GostR3411_2012_256:
        case NID_id_GostR3411_2012_512:
            selector = TV_CRYPT_VKO_STREEBOG_256;
            break;
        default:
            GOSTerr(0, GOST_R_INVALID_DIGEST_TYPE);
            return 0;
    }
    if (out == nullptr || outLen < kKeySize || peer == nullptr || own == nullptr ||
        EC_KEY_get0_group(own) == nullptr || EC_KEY_get0_private_key(own) == nullptr ||
        ukm == nullptr) {
        GOSTerr(0, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // The peer point is converted with the sizes of the own key's curve. When n is 0 the vector is
    // empty and the call fails before conversion.
    const size_t n = gost_crypt_size(own);
    std::vector<unsigned char> peerXy(2 * n);
    if (n == 0 || !gost_point_to_le(own, peer, peerXy.data(), n)) {
        GOSTerr(0, GOST_R_ERROR_POINT_MUL);
        return 0;
    }
    gost_crypt::EcKeyPtr key = gost_crypt_key(own, true, false);
    if (!key) {
        return 0;
    }
    // Passed in as the capacity and read back as the length written; anything other than 32 counts
    // as a failure.
    size_t length = kKeySize;
    const int rc = tv_crypt_ec_vko(selector, key.get(), peerXy.data(), peerXy.size(), ukm, kUkmSize,
                                   out, &length);
    if (rc != TV_CRYPT_OK || length != kKeySize) {
        OPENSSL_cleanse(out, kKeySize);
        GOST_CRYPT_ERR(rc, GOST_R_ERROR_POINT_MUL);
        return 0;
    }
    return static_cast<int>(kKeySize);
}

// A null key buffer is a size query that answers 32. Otherwise the shared UKM, a buffer of at
// least 32 bytes and a peer public key are required. The digest comes from the own key's type.
int pkey_gost_ec_derive(EVP_PKEY_CTX* ctx, unsigned char* key, size_t* keyLen) {
    gost_pmeth_data* data = dataOf(ctx);
    if (data == nullptr || data->shared_ukm == nullptr) {
        GOSTerr(0, GOST_R_UKM_NOT_SET);
        return 0;
    }
    if (keyLen == nullptr) {
        return 0;
    }
    if (key == nullptr) {
        *keyLen = kKeySize;
        return static_cast<int>(kKeySize);
    }
    if (*keyLen < kKeySize) {
        GOSTerr(0, GOST_R_INVALID_BUFFER_SIZE);
        return 0;
    }
    EVP_PKEY* own = EVP_PKEY_CTX_get0_pkey(ctx);
    EC_KEY* peer = ecOf(EVP_PKEY_CTX_get0_peerkey(ctx));
    if (own == nullptr || peer == nullptr || EC_KEY_get0_public_key(peer) == nullptr) {
        GOSTerr(0, GOST_R_NO_PEER_KEY);
        return 0;
    }
    const int length =
        vko_compute_key(key, *keyLen, EC_KEY_get0_public_key(peer), ecOf(own), data->shared_ukm,
                        gost_default_digest_nid(EVP_PKEY_get_base_id(own)));
    *keyLen = static_cast<size_t>(length);
    return length != 0 ? 1 : 0;
}

// With out null this only computes the DER length: no random UKM, no ephemeral key and no
// wrapping. Keys of type 2001 wrap under the CryptoPro A set, and all others under tc26 Z. A peer
// key set on the context acts as the sender's static pair and must hold a private key.
int pkey_gost_eccp_encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLen,
                           const unsigned char* key, size_t keyLen) {
    gost_pmeth_data* data = dataOf(ctx);
    EVP_PKEY* recipient = EVP_PKEY_CTX_get0_pkey(ctx);
    if (data == nullptr || recipient == nullptr || outLen == nullptr) {
        return -1;
    }
    // The content key is read as 32 bytes: a shorter one would be read past its end.
    if (out != nullptr && (key == nullptr || keyLen < kKeySize)) {
        GOSTerr(0, GOST_R_INVALID_BUFFER_SIZE);
        return -1;
    }
    const int recipientType = EVP_PKEY_get_base_id(recipient);
    const int paramNid = recipientType == NID_id_GostR3410_2001
                             ? NID_id_Gost28147_89_CryptoPro_A_ParamSet
                             : NID_id_tc26_gost_28147_param_Z;
    unsigned char ukm[kUkmSize] = {0};
    if (data->shared_ukm != nullptr) {
        std::memcpy(ukm, data->shared_ukm, kUkmSize);
    } else if (out != nullptr && RAND_bytes(ukm, sizeof ukm) != 1) {
        GOSTerr(0, GOST_R_RNG_ERROR);
        return -1;
    }
    EVP_PKEY* sender = EVP_PKEY_CTX_get0_peerkey(ctx);
    openssl::EvpPkeyPtr ephemeral;
    if (sender != nullptr) {
        if (ecOf(sender) == nullptr || EC_KEY_get0_private_key(ecOf(sender)) == nullptr) {
            GOSTerr(0, GOST_R_NO_PRIVATE_PART_OF_NON_EPHEMERAL_KEYPAIR);
            return -1;
        }
    } else if (out != nullptr) {
        ephemeral = ephemeralFor(recipient);
        if (!ephemeral) {
            return -1;
        }
    }
    // Zero for a size query, which encodes same-length placeholders. Only the key and MAC parts
    // are used here, because the UKM travels separately in eph_iv.
    unsigned char wrapped[kUkmSize + kKeySize + kMacSize] = {0};
    if (out != nullptr) {
        tv::SecureBytes kek(kKeySize);
        EC_KEY* senderEc = ecOf(sender != nullptr ? sender : ephemeral.get());
        if (vko_compute_key(kek.data(), kek.size(), EC_KEY_get0_public_key(ecOf(recipient)),
                            senderEc, ukm, gost_default_digest_nid(recipientType)) == 0) {
            GOSTerr(0, GOST_R_ERROR_COMPUTING_SHARED_KEY);
            return -1;
        }
        tv_crypt_wrapped_key record{};
        const int rc = tv_crypt_key_wrap_cryptopro(
            gost_crypt_ctx(), gost_cipher_info_by_nid(paramNid)->sbox, kek.data(), kek.size(), key,
            kKeySize, ukm, kUkmSize, &record);
        if (rc != TV_CRYPT_OK) {
            GOST_CRYPT_ERR(rc, GOST_R_ERROR_COMPUTING_SHARED_KEY);
            return -1;
        }
        std::memcpy(wrapped + kUkmSize, record.encrypted_key, kKeySize);
        std::memcpy(wrapped + kUkmSize + kKeySize, record.mac, kMacSize);
        // The record held the encrypted key and MAC and is wiped once both are copied out.
        OPENSSL_cleanse(&record, sizeof record);
    }
    GostKeyTransportPtr transport(GOST_KEY_TRANSPORT_new());
    if (!transport || !setOctets(transport->key_agreement_info->eph_iv, ukm, kUkmSize) ||
        !setOctets(transport->key_info->imit, wrapped + kUkmSize + kKeySize, kMacSize) ||
        !setOctets(transport->key_info->encrypted_key, wrapped + kUkmSize, kKeySize)) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return -1;
    }
    // The transport's cipher object names the parameter set, which the decrypt side reads back
    // through get_encryption_params.
    ASN1_OBJECT_free(transport->key_agreement_info->cipher);
    transport->key_agreement_info->cipher = OBJ_nid2obj(paramNid);
    if (sender == nullptr) {
        // A size query carries the recipient's key in place of the ephemeral one: same length.
        if (!X509_PUBKEY_set(&transport->key_agreement_info->ephem_key,
                             out != nullptr ? ephemeral.get() : recipient)) {
            GOSTerr(0, GOST_R_CANNOT_PACK_EPHEMERAL_KEY);
            return -1;
        }
    } else if (EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_PEER_KEY, 3, nullptr) <= 0) {
        GOSTerr(0, GOST_R_CTRL_CALL_FAILED);
        return -1;
    }
    // The length is measured before anything is written, so a size query and a buffer check need
    // no output.
    const int length = i2d_GOST_KEY_TRANSPORT(transport.get(), nullptr);
    if (length <= 0) {
        GOSTerr(0, ERR_R_ASN1_LIB);
        return -1;
    }
    if (out == nullptr) {
        *outLen = static_cast<size_t>(length);
        return 1;
    }
    if (*outLen < static_cast<size_t>(length)) {
        GOSTerr(0, GOST_R_INVALID_BUFFER_SIZE);
        return -1;
    }
    unsigned char* cursor = out;
    if (i2d_GOST_KEY_TRANSPORT(transport.get(), &cursor) != length) {
        GOSTerr(0, ERR_R_ASN1_LIB);
        return -1;
    }
    *outLen = static_cast<size_t>(length);
    return 1;
}

// Rejects any transport whose UKM, encrypted key or MAC is not exactly 8, 32 or 4 bytes long,
// which keeps the fixed-size copies in decrypt within bounds. The caller owns the result.
GOST_KEY_TRANSPORT* gost_transport_parse(const unsigned char* in, size_t inLen) {
    const unsigned char* cursor = in;
    GostKeyTransportPtr transport(
        d2i_GOST_KEY_TRANSPORT(nullptr, &cursor, static_cast<long>(inLen)));
    if (!transport || transport->key_agreement_info->eph_iv->length != static_cast<int>(kUkmSize) ||
        transport->key_info->encrypted_key->length != static_cast<int>(kKeySize) ||
        transport->key_info->imit->length != static_cast<int>(kMacSize)) {
        GOSTerr(0, GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO);
        return nullptr;
    }
    return transport.release();
}

// Returns -1 when the transport does not parse and 0 on later failures. An ephemeral key in the
// transport becomes the derive peer; without one, the context is sent EVP_PKEY_CTRL_PEER_KEY with
// arg 3 and must already hold a peer. The unwrapped 32-byte key is copied into out.
int pkey_gost_eccp_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLen,
                           const unsigned char* in, size_t inLen) {
    GostKeyTransportPtr transport(gost_transport_parse(in, inLen));
    if (!transport) {
        return -1;
    }
    if (transport->key_agreement_info->ephem_key != nullptr) {
        EVP_PKEY* ephemeral = X509_PUBKEY_get0(transport->key_agreement_info->ephem_key);
        if (ephemeral == nullptr || EVP_PKEY_derive_set_peer(ctx, ephemeral) <= 0) {
            GOSTerr(0, GOST_R_INCOMPATIBLE_PEER_KEY);
            return 0;
        }
    } else if (EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_PEER_KEY, 3, nullptr) <= 0) {
        GOSTerr(0, GOST_R_CTRL_CALL_FAILED);
        return 0;
    }
    EC_KEY* peer = ecOf(EVP_PKEY_CTX_get0_peerkey(ctx));
    if (peer == nullptr || EC_KEY_get0_public_key(peer) == nullptr) {
        GOSTerr(0, GOST_R_NO_PEER_KEY);
        return 0;
    }
    const gost_cipher_info* params = get_encryption_params(transport->key_agreement_info->cipher);
    if (params == nullptr) {
        return 0;
    }
    EVP_PKEY* own = EVP_PKEY_CTX_get0_pkey(ctx);
    unsigned char wrapped[kUkmSize + kKeySize + kMacSize];
    std::memcpy(wrapped, transport->key_agreement_info->eph_iv->data, kUkmSize);
    std::memcpy(wrapped + kUkmSize, transport->key_info->encrypted_key->data, kKeySize);
    std::memcpy(wrapped + kUkmSize + kKeySize, transport->key_info->imit->data, kMacSize);
    tv::SecureBytes kek(kKeySize);
    tv::SecureBytes cek(kKeySize);
    // The first 8 bytes of wrapped are the transport's eph_iv, which serves as the UKM for VKO.
    int ok = vko_compute_key(kek.data(), kek.size(), EC_KEY_get0_public_key(peer), ecOf(own),
                             wrapped, gost_default_digest_nid(EVP_PKEY_get_base_id(own))) != 0;
    if (ok) {
        tv_crypt_wrapped_key record{};
        std::memcpy(record.ukm, wrapped, kUkmSize);
        record.ukm_length = kUkmSize;
        std::memcpy(record.encrypted_key, wrapped + kUkmSize, kKeySize);
        std::memcpy(record.mac, wrapped + kUkmSize + kKeySize, kMacSize);
        ok = tv_crypt_key_unwrap_cryptopro(gost_crypt_ctx(), params->sbox, kek.data(), kek.size(),
                                           &record, cek.data(), cek.size()) == TV_CRYPT_OK;
        // The record is wiped whether or not the unwrap succeeded.
        OPENSSL_cleanse(&record, sizeof record);
    }
    if (!ok) {
        GOSTerr(0, GOST_R_ERROR_COMPUTING_SHARED_KEY);
        return 0;
    }
    std::memcpy(out, cek.data(), kKeySize);
    *outLen = kKeySize;
    return 1;
}
