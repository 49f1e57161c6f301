// Cipher object lifecycle, keying (masked schedules), key changes and the data entry points.
#include <cstring>

#include "../context.h"
#include "cipher_object.h"

namespace tv_crypt {

namespace {

// RFC 4357 section 2.3.2.
const uint8_t kMeshingConstant[32] = {
    0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23, 0x8D, 0x3A, 0xDB, 0x96, 0x46, 0xE9, 0x2A, 0xC4,
    0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED, 0x07, 0x12, 0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B};

// Bytes to allocate for the separate schedule: the Kuznyechik schedule when isKuznyechik holds,
// the 64-bit schedule otherwise.
size_t scheduleSize(int algorithm) {
    return isKuznyechik(algorithm) ? sizeof(KuzSchedule) : sizeof(Gost89Schedule);
}

// Accepts the GOST 28147-89 family ids, Magma and Kuznyechik; tv_crypt_cipher_new and
// tv_crypt_cipher_dup reject anything else before allocating.
bool knownAlgorithm(int algorithm) {
    return isGost89Family(algorithm) || isMagma(algorithm) || isKuznyechik(algorithm);
}

// Tests whether [a, a+length) and [b, b+length) share a byte by comparing addresses: with a at
// 100, b at 104 and length 8, 100 < 112 and 104 < 108, so they overlap; equal pointers overlap
// whenever length is nonzero.
bool overlaps(const uint8_t* a, const uint8_t* b, size_t length) {
    const auto x = reinterpret_cast<uintptr_t>(a);
    const auto y = reinterpret_cast<uintptr_t>(b);
    return x < y + length && y < x + length;
}

// Clears the per-message buffers and counters of the modes and MGM, leaving the key schedule,
// mode, section settings and state to the callers.
void wipeModeState(tv_crypt_cipher* c) {
    wipe(c->reg, sizeof c->reg);
    wipe(c->gamma, sizeof c->gamma);
    wipe(c->segment, sizeof c->segment);
    wipe(c->mgmAuth, sizeof c->mgmAuth);
    wipe(c->mgmSum, sizeof c->mgmSum);
    c->gammaPos = 0;
    c->mgmAadBytes = 0;
    c->mgmTextBytes = 0;
}

int initCommon(tv_crypt_cipher* c, const uint8_t* key, size_t keyLength,
               const tv_crypt_mode_params* p, bool encrypt) {
    // Only 32-byte keys are accepted, for every algorithm.
    if (c == nullptr || key == nullptr || p == nullptr || keyLength != 32) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    // The object is marked uninitialized and the key-change count zeroed before keying, so setKey
    // sees a count of 0 and draws fresh masks, and a failure anywhere below leaves an object that
    // data calls reject.
    c->state = kStateNone;
    c->sectionCount = 0;
    c->keyChanges = 0;
    c->keyChange = kKeyChangeNone;
    wipeModeState(c);
    int rc = setKey(c, key);
    if (rc != TV_CRYPT_OK) {
        wipeKey(c);
        return rc;
    }
    // Every later rejection goes through fail, which removes the key just installed and the mode
    // state, so a bad parameter never leaves a keyed object behind.
    const auto fail = [c](int code) {
        wipeKey(c);
        wipeModeState(c);
        c->state = kStateNone;
        return code;
    };
    // reg holds at most 64 bytes, so longer IVs are refused; every mode except ECB needs a
    // non-empty IV.
    if (p->iv_length > 64) {
        return fail(TV_CRYPT_ERR_INVALID_ARGUMENT);
    }
    if (p->mode != TV_CRYPT_MODE_ECB && (p->iv == nullptr || p->iv_length == 0)) {
        return fail(TV_CRYPT_ERR_INVALID_ARGUMENT);
    }
    const size_t n = c->n;
    int change = kKeyChangeNone;
    uint64_t section = 0;
    // The GOST 28147-89 sets take only the default or no key change, a section of 1024 bytes (0
    // meaning the default) and 8-byte segments; their default change is meshing every 1024 bytes,
    // except for the test set.
    if (isGost89Family(c->algorithm)) {
        if (p->key_change != TV_CRYPT_KEY_CHANGE_DEFAULT &&
            p->key_change != TV_CRYPT_KEY_CHANGE_NONE) {
            return fail(TV_CRYPT_ERR_INVALID_ARGUMENT);
        }
        if (p->key_change == TV_CRYPT_KEY_CHANGE_DEFAULT && p->section_size != 0 &&
            p->section_size != 1024) {
            return fail(TV_CRYPT_ERR_INVALID_ARGUMENT);
        }
        if (p->segment_size != 0 && p->segment_size != 8) {
            return fail(TV_CRYPT_ERR_INVALID_ARGUMENT);
        }
        // The test set has no key meshing of its own (RFC 4357, as libgcrypt computes it).
        change = c->algorithm == TV_CRYPT_CIPHER_GOST89_TEST ? kKeyChangeNone : kKeyChangeMeshing;
        section = 1024;
    } else {
        // Magma and Kuznyechik default to sections of 1024 and 4096 bytes; the segment may not
        // exceed the block size n.
        section = isMagma(c->algorithm) ? 1024 : 4096;
        if (p->segment_size > n) {
            return fail(TV_CRYPT_ERR_INVALID_ARGUMENT);
        }
        if (p->key_change == TV_CRYPT_KEY_CHANGE_ACPKM) {
            // ACPKM is accepted only for CTR, with a section that is a whole number of blocks and
            // a segment dividing the block: for Kuznyechik, section 4096 with segment 8 passes,
            // section 100 fails since 100 % 16 is 4.
            if (p->mode != TV_CRYPT_MODE_CTR || p->section_size % n != 0 ||
                (p->segment_size != 0 && n % p->segment_size != 0)) {
                return fail(TV_CRYPT_ERR_INVALID_ARGUMENT);
            }
        } else if (p->key_change != TV_CRYPT_KEY_CHANGE_DEFAULT &&
                   p->key_change != TV_CRYPT_KEY_CHANGE_NONE) {
            return fail(TV_CRYPT_ERR_INVALID_ARGUMENT);
        }
    }
    // Associated data is accepted only for MGM.
    if (p->mode != TV_CRYPT_MODE_MGM && p->aad_length != 0) {
        return fail(TV_CRYPT_ERR_INVALID_ARGUMENT);
    }
    // Set before setupMode, which may read it; a zero segment size means one whole block.
    c->s = p->segment_size != 0 ? p->segment_size : n;
    rc = setupMode(c, p);
    if (rc != TV_CRYPT_OK) {
        return fail(rc);
    }
    // The requested change and section override the family defaults: NONE turns meshing off for
    // the GOST 28147-89 sets too, and DEFAULT keeps the default change but still takes a given
    // section size.
    if (p->key_change == TV_CRYPT_KEY_CHANGE_ACPKM) {
        change = kKeyChangeAcpkm;
        if (p->section_size != 0) {
            section = p->section_size;
        }
    } else if (p->key_change == TV_CRYPT_KEY_CHANGE_NONE) {
        change = kKeyChangeNone;
        if (p->section_size != 0) {
            section = p->section_size;
        }
    } else if (p->section_size != 0) {
        section = p->section_size;
    }
    // With a zero section dataCall would compute chunks of zero bytes and never advance, so a key
    // change needs a positive section.
    if (change != kKeyChangeNone && section == 0) {
        return fail(TV_CRYPT_ERR_INVALID_ARGUMENT);
    }
    c->keyChange = change;
    c->section = section;
    c->mode = p->mode;
    c->regLength = p->iv_length;
    // The register length less what one step consumes: in CFB the segment size s (a 32-byte IV
    // with s = 16 gives 16), elsewhere the block size n, floored at 0 for IVs shorter than a
    // block.
    c->mMinusS = p->mode == TV_CRYPT_MODE_CFB ? p->iv_length - c->s
                                              : (p->iv_length >= n ? p->iv_length - n : 0);
    // Only now is the object usable, and only in the direction it was initialized for.
    c->state = encrypt ? kStateEncrypt : kStateDecrypt;
    return TV_CRYPT_OK;
}

// Shared body of the four data entry points: checks state and lengths, then feeds processModeData
// in pieces that never cross a key-section boundary, changing the key each time a section fills.
int dataCall(tv_crypt_cipher* c, const uint8_t* in, uint8_t* out, size_t length, bool encrypt,
             bool inplace) {
    if (c == nullptr || out == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    // A call in the other direction, or on an uninitialized object, is rejected.
    if (c->state != (encrypt ? kStateEncrypt : kStateDecrypt)) {
        return TV_CRYPT_ERR_NOT_INITIALIZED;
    }
    // ECB and CBC take whole blocks only; the other modes accept any length and carry partial
    // state between calls.
    if ((c->mode == TV_CRYPT_MODE_ECB || c->mode == TV_CRYPT_MODE_CBC) && length % c->n != 0) {
        return TV_CRYPT_ERR_NOT_PADDED;
    }
    if (c->mode == TV_CRYPT_MODE_MGM) {
        // MGM counts text across calls and refuses a call that would take the total past the limit
        // for its block size; the first test keeps limit - mgmTextBytes from wrapping.
        const uint64_t limit = c->n == 16 ? (uint64_t(1) << 61) - 1 : (uint64_t(1) << 29) - 1;
        if (c->mgmTextBytes > limit || length > limit - c->mgmTextBytes) {
            return TV_CRYPT_ERR_INVALID_LENGTH;
        }
    }
    // Zero-length calls succeed once state and length are checked, even with a null input.
    if (length == 0) {
        return TV_CRYPT_OK;
    }
    if (in == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    // The in-place entry points pass one buffer twice and skip this test; the separate-buffer ones
    // reject any overlap, including in == out.
    if (!inplace && overlaps(in, out, length)) {
        return TV_CRYPT_ERR_OVERLAPPING_BUFFERS;
    }
    while (length > 0) {
        // Example: section 1024, sectionCount 1000 and length 100 give a first chunk of 24 bytes,
        // a key change, then a chunk of 76 that leaves sectionCount at 76.
        size_t chunk = length;
        if (c->keyChange != kKeyChangeNone) {
            const uint64_t left = c->section - c->sectionCount;
            if (left < chunk) {
                chunk = size_t(left);
            }
        }
        // An error stops the call with the earlier chunks already written and the counters as they
        // stood before this chunk.
        int rc = processModeData(c, in, out, chunk, encrypt);
        if (rc != TV_CRYPT_OK) {
            return rc;
        }
        in += chunk;
        out += chunk;
        length -= chunk;
        if (c->keyChange != kKeyChangeNone) {
            c->sectionCount += chunk;
            // The key changes as soon as a section completes, even at the end of a call, so the
            // next byte is processed under the new key; true asks runKeyChange for the register
            // step the cipher modes need.
            if (c->sectionCount == c->section) {
                c->sectionCount = 0;
                rc = runKeyChange(c, true);
                if (rc != TV_CRYPT_OK) {
                    return rc;
                }
            }
        }
    }
    return TV_CRYPT_OK;
}

// One 64-bit block through the masked GOST 28147-89 / Magma rounds `Words`, with the byte order
// of the cipher (Magma: big-endian words, the second one first into the rounds).
template <void (*Words)(const block::Gost89MaskedKey&, uint32_t&, uint32_t&)>
inline void gost89MaskedBlock(const tv_crypt_cipher* c, const uint8_t* in, uint8_t* out) {
    const auto* g = static_cast<const Gost89Schedule*>(c->schedule);
    const bool magma = isMagma(c->algorithm);
    uint32_t n1;
    uint32_t n2;
    uint8_t tmp[8];
    std::memcpy(tmp, in, 8);
    // Magma takes bytes 4..7 as the first half and 0..3 as the second, both big-endian; the other
    // sets copy the two words in host byte order.
    if (magma) {
        n1 = uint32_t(tmp[7]) | uint32_t(tmp[6]) << 8 | uint32_t(tmp[5]) << 16 |
             uint32_t(tmp[4]) << 24;
        n2 = uint32_t(tmp[3]) | uint32_t(tmp[2]) << 8 | uint32_t(tmp[1]) << 16 |
             uint32_t(tmp[0]) << 24;
    } else {
        std::memcpy(&n1, tmp, 4);
        std::memcpy(&n2, tmp + 4, 4);
    }
    Words(g->key, n1, n2);
    // The output mirrors the input layout; both halves are read before out is written, so in and
    // out may be one buffer, as runKeyChange's encryption of reg relies on.
    if (magma) {
        n1 = __builtin_bswap32(n1);
        n2 = __builtin_bswap32(n2);
        std::memcpy(out, &n2, 4);
        std::memcpy(out + 4, &n1, 4);
    } else {
        std::memcpy(out, &n1, 4);
        std::memcpy(out + 4, &n2, 4);
    }
}

}  // namespace

// Dispatches on block size: n of 16 means Kuznyechik, anything else the masked 64-bit rounds.
void encryptBlock(const tv_crypt_cipher* c, const uint8_t* in, uint8_t* out) {
    if (c->n == 16) {
        block::kuzMaskedEncrypt(static_cast<const KuzSchedule*>(c->schedule)->key, in, out);
        return;
    }
    gost89MaskedBlock<block::gost89MaskedEncryptWords>(c, in, out);
}

void encryptTwoBlocks64(const tv_crypt_cipher* c, const uint8_t* in, uint8_t* out) {
    // Both blocks run through gost89MaskedEncryptWords2 together; w holds all four words and is
    // written out whole, so in and out may coincide.
    const auto* g = static_cast<const Gost89Schedule*>(c->schedule);
    uint32_t w[4];
    std::memcpy(w, in, 16);
    if (isMagma(c->algorithm)) {
        // Magma: big-endian words, the second word of each block goes first into the rounds.
        uint32_t a1 = __builtin_bswap32(w[1]);
        uint32_t a2 = __builtin_bswap32(w[0]);
        uint32_t b1 = __builtin_bswap32(w[3]);
        uint32_t b2 = __builtin_bswap32(w[2]);
        block::gost89MaskedEncryptWords2(g->key, a1, a2, b1, b2);
        w[0] = __builtin_bswap32(a2);
        w[1] = __builtin_bswap32(a1);
        w[2] = __builtin_bswap32(b2);
        w[3] = __builtin_bswap32(b1);
    } else {
        block::gost89MaskedEncryptWords2(g->key, w[0], w[1], w[2], w[3]);
    }
    std::memcpy(out, w, 16);
}

// Meshing uses this to turn its 32-byte constant into the next key; the four blocks are
// independent, so their rounds run interleaved.
void decryptFourBlocks64(const tv_crypt_cipher* c, const uint8_t* in, uint8_t* out) {
    const auto* g = static_cast<const Gost89Schedule*>(c->schedule);
    const bool magma = isMagma(c->algorithm);
    uint32_t n1[4];
    uint32_t n2[4];
    for (int i = 0; i < 4; ++i) {
        uint32_t w[2];
        std::memcpy(w, in + 8 * i, 8);
        // Magma: big-endian words, the second one first into the rounds.
        n1[i] = magma ? __builtin_bswap32(w[1]) : w[0];
        n2[i] = magma ? __builtin_bswap32(w[0]) : w[1];
    }
    block::gost89MaskedDecryptWords4(g->key, n1, n2);
    for (int i = 0; i < 4; ++i) {
        const uint32_t w[2] = {magma ? __builtin_bswap32(n2[i]) : n1[i],
                               magma ? __builtin_bswap32(n1[i]) : n2[i]};
        std::memcpy(out + 8 * i, w, 8);
    }
}

void decryptBlock(const tv_crypt_cipher* c, const uint8_t* in, uint8_t* out) {
    if (c->n == 16) {
        block::kuzMaskedDecrypt(static_cast<const KuzSchedule*>(c->schedule)->key, in, out);
        return;
    }
    gost89MaskedBlock<block::gost89MaskedDecryptWords>(c, in, out);
}

// Unlike the other helpers it has no Magma word order: the halves are copied in host order, run
// through the 16 rounds and stored back with no swap.
void imitBlock(const tv_crypt_cipher* c, uint8_t value[8]) {
    const auto* g = static_cast<const Gost89Schedule*>(c->schedule);
    uint32_t n1;
    uint32_t n2;
    std::memcpy(&n1, value, 4);
    std::memcpy(&n2, value + 4, 4);
    block::gost89MaskedImitWords(g->key, n1, n2);
    std::memcpy(value, &n1, 4);
    std::memcpy(value + 4, &n2, 4);
}

// With zero blocks value is left unchanged.
void imitBlocks(const tv_crypt_cipher* c, uint8_t value[8], const uint8_t* in, size_t blocks) {
    const auto* g = static_cast<const Gost89Schedule*>(c->schedule);
    block::gost89MaskedImitBlocks(g->key, value, in, blocks);
}

// Magma's flag is passed down so the chained value and the data blocks use the cipher's byte
// layout.
void cbcMacBlocks64(const tv_crypt_cipher* c, uint8_t value[8], const uint8_t* in, size_t blocks) {
    const auto* g = static_cast<const Gost89Schedule*>(c->schedule);
    block::gost89MaskedCbcMacBlocks(g->key, isMagma(c->algorithm), value, in, blocks);
}

// value is the feedback register and ends as the last ciphertext block in both directions.
void cfbBlocks64(const tv_crypt_cipher* c, bool encrypt, uint8_t value[8], const uint8_t* in,
                 uint8_t* out, size_t blocks) {
    const auto* g = static_cast<const Gost89Schedule*>(c->schedule);
    block::gost89MaskedCfbBlocks(g->key, isMagma(c->algorithm), encrypt, value, in, out, blocks);
}

// Masks are drawn at init (count 0) and then on every eighth key change: changes 1 to 7 rebuild
// the masked key with the previous masks, change 8 draws new ones; if drawing fails, the masked
// key is not rebuilt and the error is returned.
int setKey(tv_crypt_cipher* c, const uint8_t key[32]) {
    const bool fresh = c->keyChanges % 8 == 0;
    if (isKuznyechik(c->algorithm)) {
        auto* k = static_cast<KuzSchedule*>(c->schedule);
        if (fresh) {
            const int rc = keyMaskBytes(c->ctx, k->masks, sizeof k->masks);
            if (rc != TV_CRYPT_OK) {
                return rc;
            }
        }
        block::kuzSetMaskedKey(&k->key, key, k->masks);
    } else {
        auto* g = static_cast<Gost89Schedule*>(c->schedule);
        if (fresh) {
            const int rc = keyMaskBytes(c->ctx, g->masks, sizeof g->masks);
            if (rc != TV_CRYPT_OK) {
                return rc;
            }
        }
        block::gost89SetMaskedKey(&g->key, *g->tables, key, isMagma(c->algorithm), g->masks);
    }
    return TV_CRYPT_OK;
}

// A null schedule is tolerated; the 64-bit schedule is cleared through gost89WipeMaskedKey, which
// leaves its rounds pointing at the shared tables, and its tables pointer stays for the next
// setKey.
void wipeKey(tv_crypt_cipher* c) {
    if (c->schedule == nullptr) {
        return;
    }
    if (isKuznyechik(c->algorithm)) {
        wipe(c->schedule, sizeof(KuzSchedule));
    } else {
        auto* g = static_cast<Gost89Schedule*>(c->schedule);
        block::gost89WipeMaskedKey(&g->key, *g->tables);
        wipe(g->masks, sizeof g->masks);
    }
}

// Derives the next 32-byte key from the current one and installs it; kKeyChangeNone and any other
// value, kKeyChangeAcpkmMaster included, return at once without touching the key.
int runKeyChange(tv_crypt_cipher* c, bool forCipher) {
    uint8_t key[32];
    if (c->keyChange == kKeyChangeMeshing) {
        // Meshing: the new key is the fixed 32-byte constant decrypted as four 64-bit blocks under
        // the current key.
        decryptFourBlocks64(c, kMeshingConstant, key);
    } else if (c->keyChange == kKeyChangeAcpkm) {
        // ACPKM: the constant is the bytes 0x80 to 0x9F, encrypted block by block under the
        // current key, two blocks for Kuznyechik and four for the 64-bit ciphers.
        uint8_t constant[32];
        for (int i = 0; i < 32; ++i) {
            constant[i] = uint8_t(0x80 + i);
        }
        for (size_t i = 0; i < 32; i += c->n) {
            encryptBlock(c, constant + i, key + i);
        }
    } else {
        return TV_CRYPT_OK;
    }
    // Counted before setKey so its every-eighth-change mask refresh sees this change; the derived
    // key is wiped whether or not installing it worked.
    c->keyChanges++;
    const int rc = setKey(c, key);
    wipe(key, sizeof key);
    if (rc != TV_CRYPT_OK) {
        return rc;
    }
    // After meshing, the cipher modes continue from the register's first block encrypted in place
    // under the new key.
    if (c->keyChange == kKeyChangeMeshing && forCipher) {
        encryptBlock(c, c->reg, c->reg);
    }
    return TV_CRYPT_OK;
}

}  // namespace tv_crypt

using namespace tv_crypt;

// A random generator is required because setKey draws masks for every key; the new object is
// zeroed, in kStateNone, and rejected by data calls until an init.
extern "C" int tv_crypt_cipher_new(tv_crypt_ctx* ctx, int algorithm, tv_crypt_cipher** out) {
    if (ctx == nullptr || out == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (!ctx->has_drbg) {
        return TV_CRYPT_ERR_RNG_NOT_SET;
    }
    if (!knownAlgorithm(algorithm)) {
        return TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM;
    }
    auto* c = static_cast<tv_crypt_cipher*>(ctxAlloc(ctx, sizeof(tv_crypt_cipher)));
    if (c == nullptr) {
        return TV_CRYPT_ERR_NO_MEMORY;
    }
    std::memset(c, 0, sizeof *c);
    // The schedule is a second allocation from the same context, released together with the
    // object.
    c->schedule = ctxAlloc(ctx, scheduleSize(algorithm));
    if (c->schedule == nullptr) {
        ctxFree(ctx, c);
        return TV_CRYPT_ERR_NO_MEMORY;
    }
    std::memset(c->schedule, 0, scheduleSize(algorithm));
    c->ctx = ctx;
    c->algorithm = algorithm;
    c->n = isKuznyechik(algorithm) ? 16 : 8;
    c->s = c->n;
    if (!isKuznyechik(algorithm)) {
        auto* g = static_cast<Gost89Schedule*>(c->schedule);
        // The S-box's expanded tables are shared; the wipe points every round at them so the
        // masked key never holds null table pointers before the first setKey.
        g->tables = block::gost89TablesFor(algorithm);
        block::gost89WipeMaskedKey(&g->key, *g->tables);
    }
    *out = c;
    return TV_CRYPT_OK;
}

// Copies the whole object, state, register and counters included, into a new allocation with its
// own schedule and masks; the 64-bit schedule still refers to the shared tables, and an inner
// cipher is duplicated recursively.
extern "C" int tv_crypt_cipher_dup(const tv_crypt_cipher* source, tv_crypt_cipher** out) {
    // Passing source itself as *out is refused.
    if (source == nullptr || out == nullptr || *out == source) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (!knownAlgorithm(source->algorithm)) {
        return TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM;
    }
    tv_crypt_ctx* ctx = source->ctx;
    auto* c = static_cast<tv_crypt_cipher*>(ctxAlloc(ctx, sizeof(tv_crypt_cipher)));
    if (c == nullptr) {
        return TV_CRYPT_ERR_NO_MEMORY;
    }
    std::memcpy(c, source, sizeof *c);
    // Cleared so the recursive call fills the copy's own inner and a failure leaves no pointer to
    // the source's.
    c->inner = nullptr;
    c->schedule = ctxAlloc(ctx, scheduleSize(source->algorithm));
    if (c->schedule == nullptr) {
        ctxFree(ctx, c);
        return TV_CRYPT_ERR_NO_MEMORY;
    }
    std::memcpy(c->schedule, source->schedule, scheduleSize(source->algorithm));
    if (source->inner != nullptr) {
        const int rc = tv_crypt_cipher_dup(source->inner, &c->inner);
        if (rc != TV_CRYPT_OK) {
            // On failure the partial copy is wiped and released and *out is left as it was.
            wipe(c->schedule, scheduleSize(source->algorithm));
            ctxFree(ctx, c->schedule);
            wipe(c, sizeof *c);
            ctxFree(ctx, c);
            return rc;
        }
    }
    *out = c;
    return TV_CRYPT_OK;
}

// Releases the inner cipher first, then the schedule and the object, through the context's
// allocator; null is accepted.
extern "C" void tv_crypt_cipher_free(tv_crypt_cipher* cipher) {
    if (cipher == nullptr) {
        return;
    }
    tv_crypt_cipher_free(cipher->inner);
    ctxFree(cipher->ctx, cipher->schedule);
    ctxFree(cipher->ctx, cipher);
}

extern "C" int tv_crypt_cipher_encrypt_init(tv_crypt_cipher* cipher, const uint8_t* key,
                                            size_t key_length, const tv_crypt_mode_params* params) {
    return initCommon(cipher, key, key_length, params, true);
}

extern "C" int tv_crypt_cipher_decrypt_init(tv_crypt_cipher* cipher, const uint8_t* key,
                                            size_t key_length, const tv_crypt_mode_params* params) {
    return initCommon(cipher, key, key_length, params, false);
}

// Keeps algorithm, block size, context and inner object, wipes the key and mode state (recursively
// for the inner cipher) and marks the object uninitialized, so data calls fail until the next
// init.
extern "C" int tv_crypt_cipher_reset(tv_crypt_cipher* cipher) {
    if (cipher == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    wipeKey(cipher);
    wipeModeState(cipher);
    if (cipher->inner != nullptr) {
        tv_crypt_cipher_reset(cipher->inner);
    }
    cipher->keyChange = kKeyChangeNone;
    cipher->sectionCount = 0;
    cipher->keyChanges = 0;
    cipher->state = kStateNone;
    return TV_CRYPT_OK;
}

extern "C" int tv_crypt_cipher_encrypt(tv_crypt_cipher* cipher, const uint8_t* in, uint8_t* out,
                                       size_t length) {
    return dataCall(cipher, in, out, length, true, false);
}

// The in-place entry points pass one buffer as both in and out, which dataCall then allows.
extern "C" int tv_crypt_cipher_encrypt_inplace(tv_crypt_cipher* cipher, uint8_t* buffer,
                                               size_t length) {
    return dataCall(cipher, buffer, buffer, length, true, true);
}

extern "C" int tv_crypt_cipher_decrypt(tv_crypt_cipher* cipher, const uint8_t* in, uint8_t* out,
                                       size_t length) {
    return dataCall(cipher, in, out, length, false, false);
}

extern "C" int tv_crypt_cipher_decrypt_inplace(tv_crypt_cipher* cipher, uint8_t* buffer,
                                               size_t length) {
    return dataCall(cipher, buffer, buffer, length, false, true);
}
