// GOST base key operations (verify, key transport, derive).
#include "orig/gost_key_ops.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "crypto/key_transport.h"
#include "crypto/point_conv.h"
#include "gost-common/gost_asn1.h"
#include "orig/gost_key_params.h"
#include "orig/gost_pkey_data.h"
#include "soft/soft_ec_key.h"
#include "util/errors.h"

namespace tveng {
namespace {

// Fixed sizes of the transport formats: a 32-byte session key, a 4-byte MAC, an 8-byte RFC 4357
// UKM and a 32-byte KExp15 UKM. kPointRoom holds x and y of a 512-bit point, 2 × 64 bytes.
constexpr size_t kSessionKeySize = 32;
constexpr size_t kMacSize = 4;
constexpr size_t kUkm4357 = 8;
constexpr size_t kUkmKexp15 = 32;
constexpr size_t kPointRoom = 128;

bool isKexp15Cipher(int cipherNid) {
    return cipherNid == NID_kuznyechik_ctr || cipherNid == NID_magma_ctr;
}

// Every NID other than NID_magma_ctr maps to Kuznyechik. This is correct only because both callers
// reach it after isKexp15Cipher has held.
int kexp15CipherOf(int cipherNid) {
    return cipherNid == NID_magma_ctr ? TV_CRYPT_CIPHER_MAGMA : TV_CRYPT_CIPHER_KUZNYECHIK;
}

// The EC_KEY of a GOST key; NULL for any other key, whose data is no EC_KEY.
EC_KEY* ecOf(EVP_PKEY* pkey) {
    // The base id is checked before the data is read as an EC_KEY, so a key of another algorithm
    // gives NULL instead of a misread pointer.
    if (pkey == nullptr || !isGostKeyAlgorithm(EVP_PKEY_get_base_id(pkey))) {
        return nullptr;
    }
    return gostEcOf(pkey);
}

// A GOST public key as x || y little-endian; the room holds the largest (512-bit) point.
struct PublicBytes {
    unsigned char bytes[kPointRoom] = {};
    size_t length = 0;
};

bool publicBytesOf(EVP_PKEY* pkey, PublicBytes& out) {
    const EC_KEY* ec = ecOf(pkey);
    if (ec == nullptr) {
        TVENG_ERR(wrong_key);
        return false;
    }
    // The length is passed in as the buffer's full capacity, and only a return of exactly 1 counts
    // as success.
    out.length = sizeof out.bytes;
    return point2lebinpad(ec, out.bytes, &out.length) == 1;
}

// A UKM of exactly `size` bytes: the context's, cut or padded with zero bytes, else fresh random
// bytes. The context's length never decides how much is copied into the fixed field.
bool makeUkm(const GostPkeyData* data, unsigned char* ukm, size_t size) {
    // The field is zeroed first, so a shorter context UKM leaves zero padding. For example, a
    // 5-byte UKM in the 8-byte field gives 5 copied bytes and 3 zeros, and a 40-byte UKM in the
    // 32-byte field keeps its first 32 bytes.
    std::memset(ukm, 0, size);
    if (data != nullptr && data->ukm != nullptr && data->ukmLength > 0) {
        std::memcpy(ukm, data->ukm, std::min(size, static_cast<size_t>(data->ukmLength)));
        return true;
    }
    if (RAND_bytes(ukm, static_cast<int>(size)) != 1) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return false;
    }
    return true;
}

// Scratch for a wrapped key; overwritten with random bytes whatever the outcome.
struct WrappedKey {
    // The destructor overwrites the buffer on every return path, including length queries and
    // failures after wrapping.
    ~WrappedKey() { RAND_bytes(bytes, sizeof bytes); }
    unsigned char bytes[64] = {};
    size_t length = sizeof bytes;
};

// A null target, such as an optional field not yet created, counts as failure, as does a failed
// set. The lengths passed here never exceed 64, so the int cast keeps them.
bool setOctets(ASN1_OCTET_STRING* target, const unsigned char* bytes, size_t length) {
    return target != nullptr && ASN1_OCTET_STRING_set(target, bytes, static_cast<int>(length)) == 1;
}

// DER of `object` into out (capacity *outLength), or only its length when out is NULL.
template <class T>
int writeDer(int (*i2d)(const T*, unsigned char**), const T* object, unsigned char* out,
             size_t* outLength) {
    // The length is measured first. The function returns -1 if encoding fails or the buffer is too
    // small; otherwise it sets *outLength to the DER length, whether or not anything was written.
    const int length = i2d(object, nullptr);
    if (length <= 0) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return -1;
    }
    if (out != nullptr) {
        if (*outLength < static_cast<size_t>(length)) {
            TVENG_ERR(buffer_too_small);
            return -1;
        }
        unsigned char* cursor = out;
        if (i2d(object, &cursor) != length) {
            TVENG_ERR(ERR_R_INTERNAL_ERROR);
            return -1;
        }
    }
    *outLength = static_cast<size_t>(length);
    return 1;
}

// RFC 4357 transport: GOST_KEY_TRANSPORT with the wrapped key, its MAC, the 28147-89 parameter
// set, the UKM and (for an ephemeral sender) the sender's public key.
int encrypt4357(EngKeyObj* key, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLength,
                const unsigned char* in, size_t inLength, EVP_PKEY* sender, bool ephemeral) {
    // A 2001 key uses the CryptoPro A parameter set, and any other algorithm uses TC26 Z.
    const int paramNid = key->ops->algorithm(key) == NID_id_GostR3410_2001
                             ? NID_id_Gost28147_89_CryptoPro_A_ParamSet
                             : NID_id_tc26_gost_28147_param_Z;
    unsigned char ukm[kUkm4357] = {};
    WrappedKey wrapped;  // encrypted key (32) then MAC (4)
    // On a length query (out NULL), nothing is wrapped and no UKM is drawn. The zeroed UKM and
    // wrapped bytes are encoded instead, and since every field keeps its fixed size, the measured
    // length matches a real call.
    if (out != nullptr) {
        PublicBytes recipient;
        if (!makeUkm(gostPkeyData(ctx), ukm, sizeof ukm) ||
            !publicBytesOf(EVP_PKEY_CTX_get0_pkey(ctx), recipient)) {
            return -1;
        }
        // The MAC goes right after the 32 encrypted key bytes, matching the layout of wrapped that
        // is split into two fields below.
        if (tv_eng_encrypt_key_4357(key, paramNid, recipient.bytes, recipient.length, ukm,
                                    sizeof ukm, in, inLength, wrapped.bytes + kSessionKeySize,
                                    kMacSize, wrapped.bytes, kSessionKeySize) != 1) {
            TVENG_ERR(ERR_R_INTERNAL_ERROR);
            return -1;
        }
    }
    GostKeyTransportPtr transport(GOST_KEY_TRANSPORT_new());
    if (!transport ||
        !setOctets(transport->key_info->encrypted_key, wrapped.bytes, kSessionKeySize) ||
        !setOctets(transport->key_info->imit, wrapped.bytes + kSessionKeySize, kMacSize) ||
        !setOctets(transport->key_agreement_info->eph_iv, ukm, sizeof ukm)) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return -1;
    }
    // The default cipher object is freed before the parameter-set OID replaces it, so it does not
    // leak.
    ASN1_OBJECT_free(transport->key_agreement_info->cipher);
    transport->key_agreement_info->cipher = OBJ_nid2obj(paramNid);
    // The sender's key is written only when the context has no peer key. Otherwise decrypting
    // falls back to the context's peer key in senderPublic.
    if (ephemeral && X509_PUBKEY_set(&transport->key_agreement_info->ephem_key, sender) != 1) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return -1;
    }
    return writeDer(i2d_GOST_KEY_TRANSPORT, transport.get(), out, outLength);
}

// KExp15 transport: PSKeyTransport_gost with the exported key, the sender's public key and the
// 32-byte UKM.
int encryptKexp15(EngKeyObj* key, EVP_PKEY_CTX* ctx, int cipherNid, unsigned char* out,
                  size_t* outLength, const unsigned char* in, size_t inLength, EVP_PKEY* sender) {
    const int cipher = kexp15CipherOf(cipherNid);
    unsigned char ukm[kUkmKexp15] = {};
    WrappedKey exported;
    // The first call passes no recipient, UKM or output, so it only sizes the export into
    // exported.length. That size serves the length query and bounds the real call.
    if (tv_eng_encrypt_key_kexp15(key, cipher, nullptr, 0, nullptr, 0, in, inLength, nullptr,
                                  &exported.length) != 1) {
        return -1;
    }
    // As with RFC 4357, a length query encodes zeroed fields of the same sizes, here a 32-byte
    // UKM.
    if (out != nullptr) {
        PublicBytes recipient;
        if (!makeUkm(gostPkeyData(ctx), ukm, sizeof ukm) ||
            !publicBytesOf(EVP_PKEY_CTX_get0_pkey(ctx), recipient)) {
            return -1;
        }
        if (tv_eng_encrypt_key_kexp15(key, cipher, recipient.bytes, recipient.length, ukm,
                                      sizeof ukm, in, inLength, exported.bytes,
                                      &exported.length) != 1) {
            TVENG_ERR(ERR_R_INTERNAL_ERROR);
            return -1;
        }
    }
    PsKeyTransportPtr transport(PSKeyTransport_gost_new());
    if (!transport || !setOctets(transport->psexp, exported.bytes, exported.length)) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return -1;
    }
    // A new transport object may lack the optional ukm field. One is created first, and setOctets
    // fails if creation returned NULL.
    if (transport->ukm == nullptr) {
        transport->ukm = ASN1_OCTET_STRING_new();
    }
    if (!setOctets(transport->ukm, ukm, sizeof ukm)) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return -1;
    }
    // Unlike RFC 4357, KExp15 always carries the sender's public key.
    if (X509_PUBKEY_set(&transport->ephem_key, sender) != 1) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return -1;
    }
    return writeDer(i2d_PSKeyTransport_gost, transport.get(), out, outLength);
}

// Adds the general parse error on top of the specific one already raised, and returns 0.
int parseFailed() {
    TVENG_ERR(error_parsing_key_transport_info);
    return 0;
}

// The sender's public key: the transport's own, else the context's peer key (then marked used).
// It must be a point of our key's size.
int senderPublic(EVP_PKEY_CTX* ctx, X509_PUBKEY* ephemeral, PublicBytes& out) {
    EVP_PKEY* sender = nullptr;
    if (ephemeral != nullptr) {
        sender = X509_PUBKEY_get0(ephemeral);
        if (sender == nullptr) {
            TVENG_ERR(wrong_key);
            return 0;
        }
    } else {
        sender = EVP_PKEY_CTX_get0_peerkey(ctx);
        if (sender == nullptr) {
            TVENG_ERR(no_peer_key);
            return 0;
        }
        EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_PEER_KEY, 3, nullptr);
    }
    PublicBytes own;
    if (!publicBytesOf(sender, out) || !publicBytesOf(EVP_PKEY_CTX_get0_pkey(ctx), own)) {
        return 0;
    }
    // Comparing lengths rejects a sender point of a different size, for example 128 bytes for a
    // 512-bit sender against 64 bytes for a 256-bit own key.
    if (out.length != own.length) {
        TVENG_ERR(wrong_key);
        return 0;
    }
    return 1;
}

int decrypt4357(EngKeyObj* key, EVP_PKEY_CTX* ctx, unsigned char* out, const unsigned char* in,
                long inLength) {
    const unsigned char* cursor = in;
    // d2i advances the cursor, and a NULL result means the DER did not parse.
    GostKeyTransportPtr transport(d2i_GOST_KEY_TRANSPORT(nullptr, &cursor, inLength));
    if (!transport) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return parseFailed();
    }
    // Every length comes from the sender: each is checked before a fixed-size field is read.
    const GOST_KEY_INFO* info = transport->key_info;
    const GOST_KEY_AGREEMENT_INFO* agreement = transport->key_agreement_info;
    if (info->imit->length != static_cast<int>(kMacSize)) {
        TVENG_ERR(wrong_mac_len);
        return parseFailed();
    }
    if (agreement->eph_iv->length != static_cast<int>(kUkm4357)) {
        TVENG_ERR(wrong_ukm_len);
        return parseFailed();
    }
    if (info->encrypted_key->length != static_cast<int>(kSessionKeySize)) {
        TVENG_ERR(wrong_key_len);
        return parseFailed();
    }
    PublicBytes sender;
    if (senderPublic(ctx, agreement->ephem_key, sender) != 1) {
        return 0;
    }
    // The 28147-89 parameter set comes from the transport's cipher OID. An unknown OID stops the
    // operation before any decryption.
    const int paramNid = OBJ_obj2nid(agreement->cipher);
    if (paramNid == NID_undef) {
        TVENG_ERR(invalid_cipher_param_oid);
        return 0;
    }
    return tv_eng_decrypt_key_4357(key, paramNid, sender.bytes, sender.length,
                                   agreement->eph_iv->data, kUkm4357, info->imit->data, kMacSize,
                                   info->encrypted_key->data, kSessionKeySize, out,
                                   kSessionKeySize);
}

int decryptKimp15(EngKeyObj* key, EVP_PKEY_CTX* ctx, int cipherNid, unsigned char* out,
                  const unsigned char* in, long inLength) {
    const unsigned char* cursor = in;
    PsKeyTransportPtr transport(d2i_PSKeyTransport_gost(nullptr, &cursor, inLength));
    if (!transport) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return parseFailed();
    }
    // The UKM is optional in the encoding but needed here; its IV part is read at offset 24.
    if (transport->ukm == nullptr || transport->ukm->length != static_cast<int>(kUkmKexp15)) {
        TVENG_ERR(wrong_ukm_len);
        return parseFailed();
    }
    PublicBytes sender;
    if (senderPublic(ctx, transport->ephem_key, sender) != 1) {
        return 0;
    }
    // The exported key's length is passed as read from the encoding, while out receives room for
    // exactly kSessionKeySize bytes.
    return tv_eng_decrypt_key_kimp15(key, kexp15CipherOf(cipherNid), sender.bytes, sender.length,
                                     transport->ukm->data, kUkmKexp15, transport->psexp->data,
                                     static_cast<size_t>(transport->psexp->length), out,
                                     kSessionKeySize);
}

}  // namespace

int gostBaseVerify(EngKeyObj* key, const unsigned char* digest, size_t digestLength,
                   const unsigned char* sig, size_t sigLength) {
    // Returns 1 for a valid signature, 0 for an invalid one, and -1 for bad arguments or any other
    // tv_crypt error.
    const auto* inst = key != nullptr ? static_cast<const GostBaseKey*>(key->inst) : nullptr;
    if (inst == nullptr || inst->key == nullptr || digest == nullptr || sig == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    // s || r big-endian reversed as a whole is r || s little-endian, as tv_crypt takes it.
    const std::vector<unsigned char> reversed(std::make_reverse_iterator(sig + sigLength),
                                              std::make_reverse_iterator(sig));
    // For example, in a 64-byte signature, byte 63 (r's least significant byte) becomes byte 0,
    // and byte 0 (s's most significant byte) becomes byte 63.
    const int rc =
        tv_crypt_ec_verify(inst->key, digest, digestLength, reversed.data(), reversed.size());
    if (rc == TV_CRYPT_OK) {
        return 1;
    }
    if (rc == TV_CRYPT_ERR_INVALID_SIGNATURE) {
        return 0;
    }
    TVENG_CRYPT_ERR(rc);
    return -1;
}

int gostBaseEncrypt(EngKeyObj* key, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLength,
                    const unsigned char* in, size_t inLength, EVP_PKEY* sender) {
    // Missing arguments give 0, while missing key, ops, context data or sender give -1.
    if (outLength == nullptr || ctx == nullptr || in == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const GostPkeyData* data = gostPkeyData(ctx);
    if (key == nullptr || key->ops == nullptr || data == nullptr || sender == nullptr) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return -1;
    }
    // With no peer key in the context, the sender counts as ephemeral. With a peer key, the sender
    // must be a GOST key holding its private part, or the call fails.
    const bool ephemeral = EVP_PKEY_CTX_get0_peerkey(ctx) == nullptr;
    if (!ephemeral &&
        (ecOf(sender) == nullptr || EC_KEY_get0_private_key(ecOf(sender)) == nullptr)) {
        TVENG_ERR(function_not_permitted);
        return -1;
    }
    // The cipher chosen in the context data decides the format: Magma or Kuznyechik CTR use
    // KExp15, and every other cipher uses RFC 4357.
    if (isKexp15Cipher(data->cipherNid)) {
        return encryptKexp15(key, ctx, data->cipherNid, out, outLength, in, inLength, sender);
    }
    return encrypt4357(key, ctx, out, outLength, in, inLength, sender, ephemeral);
}

int gostBaseDecrypt(EngKeyObj* key, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLength,
                    const unsigned char* in, size_t inLength) {
    if (outLength == nullptr || ctx == nullptr || in == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // A length query returns 32 before any parsing, so out NULL succeeds even with input that
    // would not decode.
    if (out == nullptr) {
        *outLength = kSessionKeySize;
        return 1;
    }
    if (*outLength < kSessionKeySize) {
        TVENG_ERR(buffer_too_small);
        return 0;
    }
    *outLength = kSessionKeySize;
    const GostPkeyData* data = gostPkeyData(ctx);
    // The input length must fit a long, as the d2i functions take one. The context data must
    // exist, since its cipher selects the format.
    if (key == nullptr || data == nullptr || inLength > LONG_MAX) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const long length = static_cast<long>(inLength);
    if (isKexp15Cipher(data->cipherNid)) {
        return decryptKimp15(key, ctx, data->cipherNid, out, in, length);
    }
    return decrypt4357(key, ctx, out, in, length);
}

int gostBaseDerive(EngKeyObj* key, EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLength) {
    if (ctx == nullptr || EVP_PKEY_CTX_get0_pkey(ctx) == nullptr || outLength == nullptr ||
        key == nullptr || key->ops == nullptr) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const GostPkeyData* data = gostPkeyData(ctx);
    const bool keg = data != nullptr && isKexp15Cipher(data->cipherNid);
    // KEG output is 64 bytes when the context selects a KExp15 cipher. Otherwise, including with
    // no context data, the output is 32 bytes.
    const size_t length = keg ? 64 : 32;
    if (out == nullptr) {
        *outLength = length;
        return 1;
    }
    if (*outLength < length) {
        TVENG_ERR(buffer_too_small);
        return 0;
    }
    *outLength = length;
    PublicBytes peer;
    if (!publicBytesOf(EVP_PKEY_CTX_get0_peerkey(ctx), peer)) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // The UKM is passed as pointer and length, with length 0 when the context has none or a
    // non-positive length.
    const GostDeriveParams params{
        peer.bytes, peer.length, data != nullptr ? data->ukm : nullptr,
        data != nullptr && data->ukmLength > 0 ? static_cast<size_t>(data->ukmLength) : 0};
    // KEG derivation goes through slot6 and the plain one through slot7. An empty slot or a result
    // other than 1 fails with an internal error.
    void* slot = keg ? key->ops->slot6 : key->ops->slot7;
    if (slot == nullptr || reinterpret_cast<DeriveFn>(slot)(key, &params, out, length) != 1) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

void fillGostBaseKeyOps(EngKeyOps& ops) {
    ops.verify = gostBaseVerify;
    // The table stores these entries as void*. The static_cast first pins each function to its
    // typed signature, so a signature mismatch fails to compile instead of being cast silently.
    ops.encrypt = reinterpret_cast<void*>(static_cast<GostEncryptFn>(gostBaseEncrypt));
    ops.slot8 = reinterpret_cast<void*>(static_cast<GostDecryptFn>(gostBaseDecrypt));
    ops.derive = reinterpret_cast<void*>(static_cast<GostDeriveFn>(gostBaseDerive));
}

}  // namespace tveng
