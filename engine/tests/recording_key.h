// A recording engine key for the method tests: its slots note what the engine's RSA and EC_KEY
// methods hand them (input, room, padding record, PKCS#11 parameters) and answer with canned or
// computed output, so the methods can be checked without a token.
#pragma once

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine_test_support.h"
#include "util/ec_key_method.h"
#include "util/engine_key.h"
#include "util/rsa_method.h"

namespace tvtest {

// Counts each slot call and keeps what the last sign or decrypt call was handed. Several keys can
// share one Recorder, since a clone keeps the same pointer, so the counts add up over all of them.
struct Recorder {
    int frees = 0;
    int signs = 0;
    int decrypts = 0;
    int clones = 0;
    int computes = 0;
    // When set, the clone slot still counts the call but returns the null key.
    bool failClone = false;
    Bytes input;       // last sign/decrypt input
    size_t room = 0;   // last output room offered
    // Stays -1 when the slot is handed no padding record.
    int padding = -1;  // from the padding record
    bool hadOaep = false;
    // The by-value copy keeps the caller's source_data pointer, which is why oaepLabel holds the
    // label bytes itself.
    CK_RSA_PKCS_OAEP_PARAMS oaep{};
    Bytes oaepLabel;
    bool hadPss = false;
    CK_RSA_PKCS_PSS_PARAMS pss{};
    // Produces the output of sign/decrypt from the input; empty result = failure.
    std::function<Bytes(const Bytes&)> answer;
};

// Per-key object: each key gets its own and recFree deletes it, while the Recorder it points at
// belongs to the test.
struct RecordingInst {
    Recorder* rec;
};

inline Recorder* recOf(const tveng::EngKeyObj* key) {
    return static_cast<RecordingInst*>(key->inst)->rec;
}

// Counts and deletes only while inst is set and then clears it, so a second free of the same key
// neither deletes twice nor counts again.
inline void recFree(tveng::EngKeyObj* key) {
    if (key->inst != nullptr) {
        recOf(key)->frees++;
        delete static_cast<RecordingInst*>(key->inst);
        key->inst = nullptr;
    }
}

// A null record gives padding -1 with both flags false; a null label copies as empty whatever its
// length says.
inline void recordPadding(Recorder* rec, const tveng::RsaPaddingRecord* pad) {
    rec->padding = pad == nullptr ? -1 : pad->padding;
    rec->hadOaep = pad != nullptr && pad->oaep != nullptr;
    rec->hadPss = pad != nullptr && pad->pss != nullptr;
    if (rec->hadOaep) {
        rec->oaep = *pad->oaep;
        const auto* label = static_cast<const unsigned char*>(pad->oaep->source_data);
        rec->oaepLabel.assign(label, label + (label == nullptr ? 0 : pad->oaep->source_data_len));
    }
    if (rec->hadPss) {
        rec->pss = *pad->pss;
    }
}

// Returns 0 when there is no answer function, the answer is empty, or it exceeds the room.
// Otherwise it copies and narrows *outLength: room 256 with a 128-byte answer leaves *outLength at
// 128.
inline int putAnswer(Recorder* rec, unsigned char* out, size_t* outLength) {
    const Bytes answer = rec->answer ? rec->answer(rec->input) : Bytes{};
    if (answer.empty() || answer.size() > *outLength) {
        return 0;
    }
    std::memcpy(out, answer.data(), answer.size());
    *outLength = answer.size();
    return 1;
}

// RSA: slot 2 gets a padding record, slot 6 decrypts.
inline int rsaSign(tveng::EngKeyObj* key, const unsigned char* in, size_t inLength,
                   unsigned char* out, size_t* outLength, void* extra) {
    Recorder* rec = recOf(key);
    rec->signs++;
    rec->input.assign(in, in + inLength);
    // Read before putAnswer narrows *outLength to the answer's size.
    rec->room = *outLength;
    recordPadding(rec, static_cast<const tveng::RsaPaddingRecord*>(extra));
    return putAnswer(rec, out, outLength);
}

inline int rsaDecrypt(tveng::EngKeyObj* key, unsigned char* out, size_t* outLength,
                      const unsigned char* in, size_t inLength,
                      const tveng::RsaPaddingRecord* pad) {
    Recorder* rec = recOf(key);
    rec->decrypts++;
    rec->input.assign(in, in + inLength);
    rec->room = *outLength;
    recordPadding(rec, pad);
    return putAnswer(rec, out, outLength);
}

inline int rsaAlgorithm(const tveng::EngKeyObj*) {
    return 6;
}

// ECDSA: slot 2 answers raw r || s and turns it into the ECDSA_SIG; 7 and 8 are counted.
inline int ecdsaSign(tveng::EngKeyObj* key, const unsigned char* in, size_t inLength,
                     unsigned char* out, size_t* outLength, void* extra) {
    Recorder* rec = recOf(key);
    rec->signs++;
    rec->input.assign(in, in + inLength);
    rec->room = *outLength;
    if (putAnswer(rec, out, outLength) != 1) {
        return 0;
    }
    // The answer splits evenly into r and s: a 64-byte answer gives r from bytes 0–31 and s from
    // bytes 32–63.
    const int half = static_cast<int>(*outLength / 2);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(out, half, nullptr);
    BIGNUM* s = BN_bin2bn(out + half, half, nullptr);
    // ECDSA_SIG_set0 takes r and s only on success, so on any failure all three are freed
    // separately; the free calls accept null.
    if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
        ECDSA_SIG_free(sig);
        BN_free(r);
        BN_free(s);
        return 0;
    }
    *static_cast<ECDSA_SIG**>(extra) = sig;
    return 1;
}

// Declared ahead so ecdsaClone can give the clone this same table.
const tveng::EngKeyOps* ecdsaTable();

// The clone shares the Recorder, so its signs and frees land in the same counts.
inline tveng::EngKeyObj ecdsaClone(tveng::EngKeyObj* key, EC_KEY*) {
    Recorder* rec = recOf(key);
    rec->clones++;
    if (rec->failClone) {
        return tveng::engKeyNull();
    }
    return tveng::EngKeyObj{ecdsaTable(), new RecordingInst{rec}};
}

inline int ecdsaCompute(tveng::EngKeyObj* key, unsigned char** secret, size_t* secretLength,
                        const EC_POINT*, const EC_KEY*) {
    // The fixed 32-byte secret is allocated with OPENSSL_malloc, so the caller releases it with
    // OPENSSL_free.
    recOf(key)->computes++;
    *secret = static_cast<unsigned char*>(OPENSSL_malloc(32));
    std::memset(*secret, 0xAB, 32);
    *secretLength = 32;
    return 1;
}

inline const tveng::EngKeyOps* rsaTable() {
    // Built once on first use; the recording slots are assigned after fillEngKeyBase, so these
    // assignments are what the table ends with.
    static const tveng::EngKeyOps ops = [] {
        tveng::EngKeyOps o{};
        tveng::fillEngKeyBase(o);
        o.free = recFree;
        o.algorithm = rsaAlgorithm;
        o.sign = rsaSign;
        // The cast to RsaDecryptFn checks rsaDecrypt's signature at compile time before it is
        // stored in the untyped slot.
        o.slot6 = reinterpret_cast<void*>(static_cast<tveng::RsaDecryptFn>(rsaDecrypt));
        return o;
    }();
    return &ops;
}

inline const tveng::EngKeyOps* ecdsaTable() {
    static const tveng::EngKeyOps ops = [] {
        tveng::EngKeyOps o{};
        tveng::fillEngKeyBase(o);
        o.free = recFree;
        o.sign = ecdsaSign;
        // As with slot6, each cast checks the function's signature before storing it.
        o.slot7 = reinterpret_cast<void*>(static_cast<tveng::EcdsaComputeKeyFn>(ecdsaCompute));
        o.slot8 = reinterpret_cast<void*>(static_cast<tveng::EcdsaCloneFn>(ecdsaClone));
        return o;
    }();
    return &ops;
}

// The Recorder stays the caller's and must outlive the key, because the free slot still writes its
// count.
inline tveng::EngKeyObj recordingKey(const tveng::EngKeyOps* table, Recorder* rec) {
    return tveng::EngKeyObj{table, new RecordingInst{rec}};
}

}  // namespace tvtest
