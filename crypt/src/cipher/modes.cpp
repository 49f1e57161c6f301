// Modes of operation over the cipher object: ECB, GOST 28147-89 counter, CTR, CFB, CBC, OFB, MGM.
// Stream modes keep unused keystream, so output never depends on how the input is split.
#include <cstring>

#include "../context.h"
#include "cipher_object.h"

namespace tv_crypt {

namespace {

// Reads four bytes as a 32-bit word, the most significant byte first when bigEndian; bytes 01 02
// 03 04 give 0x01020304, otherwise 0x04030201.
inline uint32_t load32(const uint8_t* p, bool bigEndian) {
    return bigEndian ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                     : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}
// Inverse of load32 in the same byte order, so a load, change and store round-trips a register
// half.
inline void store32(uint8_t* p, uint32_t v, bool bigEndian) {
    for (int i = 0; i < 4; ++i) {
        // Byte i of v, counted from the least significant, goes to slot 3 - i in big-endian order;
        // 0x01020304 is stored as 01 02 03 04.
        p[bigEndian ? 3 - i : i] = uint8_t(v >> (8 * i));
    }
}

// Big-endian increment of the n-byte counter.
inline void incrementCounter(uint8_t* ctr, size_t n) {
    // The carry runs from the last byte toward the first and stops at the first byte that does not
    // wrap: 00 FF becomes 01 00, and all-FF bytes wrap to zeros.
    for (size_t i = n; i-- > 0;) {
        if (++ctr[i] != 0) {
            break;
        }
    }
}

// GOST 28147-89 counter step: N3 + C2 mod 2^32, N4 + C1 mod 2^32 - 1.
inline void cntStep(tv_crypt_cipher* c) {
    // Both register halves are read and written in the byte order chosen by the algorithm,
    // big-endian for Magma.
    const bool be = isMagma(c->algorithm);
    // N3 gains its constant modulo 2^32 through plain unsigned wraparound.
    const uint32_t n3 = load32(c->reg, be) + 0x01010101u;
    uint32_t n4 = load32(c->reg + 4, be);
    const uint32_t sum = n4 + 0x01010104u;
    // A wrapped sum lost 2^32, and adding 1 back gives the sum modulo 2^32 - 1; for n4 =
    // 0xFFFFFFFF the sum wraps to 0x01010103 and becomes 0x01010104.
    n4 = sum < n4 ? sum + 1 : sum;
    store32(c->reg, n3, be);
    store32(c->reg + 4, n4, be);
}

inline void xorBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[i] = a[i] ^ b[i];
    }
}

// Shifts the m-byte register left by `shift` bytes and appends `tail`.
inline void shiftIn(tv_crypt_cipher* c, const uint8_t* tail, size_t shift) {
    // memmove because source and destination overlap; shift must not exceed regLength.
    std::memmove(c->reg, c->reg + shift, c->regLength - shift);
    std::memcpy(c->reg + c->regLength - shift, tail, shift);
}

// Produces the next gamma block into c->gamma for the keystream modes.
void nextGamma(tv_crypt_cipher* c) {
    // Each case produces the gamma and advances the register in the order its mode needs;
    // processCounter's whole-block paths repeat these orders, so both routes give the same
    // keystream.
    switch (c->mode) {
        case TV_CRYPT_MODE_CNT:
            // CNT steps the counter before encrypting, so the first gamma comes from the stepped
            // E(IV) that setupMode loads, not from E(IV) itself.
            cntStep(c);
            encryptBlock(c, c->reg, c->gamma);
            break;
        case TV_CRYPT_MODE_CTR:
            // CTR encrypts the current counter and then increments it, so the first gamma uses the
            // IV with its zero right half.
            encryptBlock(c, c->reg, c->gamma);
            incrementCounter(c->reg, c->n);
            break;
        case TV_CRYPT_MODE_OFB:
            // OFB feeds the gamma back: the register drops its leftmost n bytes and the gamma is
            // appended at the right.
            encryptBlock(c, c->reg, c->gamma);
            shiftIn(c, c->gamma, c->n);
            break;
        case TV_CRYPT_MODE_CFB:
            // CFB leaves the register alone here; processCfb shifts in the collected ciphertext
            // segment once s gamma bytes have been used.
            encryptBlock(c, c->reg, c->gamma);
            break;
        case TV_CRYPT_MODE_MGM: {
            encryptBlock(c, c->reg, c->gamma);
            // The encryption counter advances in its right half.
            incrementCounter(c->reg + c->n / 2, c->n / 2);
            break;
        }
        default:
            break;
    }
    c->gammaPos = 0;
}

void processEcb(tv_crypt_cipher* c, const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
    size_t i = 0;
    // For 64-bit blocks, encryption takes pairs through encryptTwoBlocks64 and the loop below
    // finishes an odd last block; decryption always goes one block at a time.
    if (encrypt && c->n == 8) {
        for (; i + 16 <= length; i += 16) {
            encryptTwoBlocks64(c, in + i, out + i);
        }
    }
    for (; i < length; i += c->n) {
        if (encrypt) {
            encryptBlock(c, in + i, out + i);
        } else {
            decryptBlock(c, in + i, out + i);
        }
    }
}

// The register holds the last m / n ciphertext blocks; its leftmost n bytes are XORed with the
// plaintext, and each new ciphertext block is shifted in at the right.
void processCbc(tv_crypt_cipher* c, const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
    const size_t n = c->n;
    uint8_t block[16];
    for (size_t i = 0; i < length; i += n) {
        if (encrypt) {
            xorBytes(block, in + i, c->reg, n);
            encryptBlock(c, block, out + i);
            shiftIn(c, out + i, n);
        } else {
            uint8_t cipherBlock[16];
            // The ciphertext is copied first so the register still gets it when out and in are the
            // same buffer, since the XOR below overwrites out.
            std::memcpy(cipherBlock, in + i, n);
            decryptBlock(c, cipherBlock, block);
            xorBytes(out + i, block, c->reg, n);
            shiftIn(c, cipherBlock, n);
        }
    }
    // block held plaintext or decrypted data, so it is wiped before returning.
    wipe(block, sizeof block);
}

// CTR and CNT: whole blocks straight from the counter, partial blocks through the gamma buffer.
void processCounter(tv_crypt_cipher* c, const uint8_t* in, uint8_t* out, size_t length) {
    const size_t n = c->n;
    while (length > 0) {
        // For 64-bit blocks with no unused gamma and at least 16 bytes left, two counter values
        // are encrypted in one call.
        if (n == 8 && c->gammaPos == n && length >= 16) {
            uint8_t counters[16];
            uint8_t g[16];
            for (int i = 0; i < 2; ++i) {
                // Same order as nextGamma: CNT steps before use, CTR uses and then increments.
                if (c->mode == TV_CRYPT_MODE_CNT) {
                    cntStep(c);
                    std::memcpy(counters + 8 * i, c->reg, 8);
                } else {
                    std::memcpy(counters + 8 * i, c->reg, 8);
                    incrementCounter(c->reg, 8);
                }
            }
            encryptTwoBlocks64(c, counters, g);
            xorBytes(out, in, g, 16);
            in += 16;
            out += 16;
            length -= 16;
            continue;
        }
        // One whole block with no leftover gamma; the gamma stays local and gammaPos remains n, so
        // the next call still starts on a block boundary.
        if (c->gammaPos == n && length >= n) {
            uint8_t g[16];
            if (c->mode == TV_CRYPT_MODE_CNT) {
                cntStep(c);
            }
            encryptBlock(c, c->reg, g);
            if (c->mode != TV_CRYPT_MODE_CNT) {
                incrementCounter(c->reg, n);
            }
            xorBytes(out, in, g, n);
            in += n;
            out += n;
            length -= n;
            continue;
        }
        // Leftover bytes: with n = 8, 20 bytes take 16 through the paths above, then a fresh gamma
        // serves 4 bytes and gammaPos = 4 keeps 4 for the next call.
        if (c->gammaPos == n) {
            nextGamma(c);
        }
        while (length > 0 && c->gammaPos < n) {
            *out++ = *in++ ^ c->gamma[c->gammaPos++];
            --length;
        }
    }
}

void processOfb(tv_crypt_cipher* c, const uint8_t* in, uint8_t* out, size_t length) {
    const size_t n = c->n;
    while (length > 0) {
        // Every OFB gamma goes through nextGamma because each one must also be fed back into the
        // register.
        if (c->gammaPos == n) {
            nextGamma(c);
        }
        while (length > 0 && c->gammaPos < n) {
            *out++ = *in++ ^ c->gamma[c->gammaPos++];
            --length;
        }
    }
}

void processCfb(tv_crypt_cipher* c, const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
    const size_t s = c->s;
    const size_t n = c->n;
    while (length > 0) {
        // Full-block segments with a one-block register: the register is the last ciphertext.
        if (n == 8 && s == n && c->regLength == n && c->gammaPos == s && length >= n) {
            const size_t blocks = length / 8;
            cfbBlocks64(c, encrypt, c->reg, in, out, blocks);
            in += 8 * blocks;
            out += 8 * blocks;
            length -= 8 * blocks;
            continue;
        }
        // Any block size with a one-block register: the register becomes the n-byte ciphertext,
        // which equals what shiftIn would give; when decrypting, that ciphertext is the input x,
        // copied before out is written.
        if (s == n && c->regLength == n && c->gammaPos == s && length >= n) {
            uint64_t g[2] = {0, 0};
            uint64_t x[2] = {0, 0};
            // The gamma lands in 64-bit words so the XOR runs on whole words; input, gamma and
            // output share that memory layout, so byte order does not change the result.
            encryptBlock(c, c->reg, reinterpret_cast<uint8_t*>(g));
            if (n == 8) {
                std::memcpy(x, in, 8);
                const uint64_t y = x[0] ^ g[0];
                std::memcpy(out, &y, 8);
                std::memcpy(c->reg, encrypt ? &y : x, 8);
            } else {
                std::memcpy(x, in, 16);
                const uint64_t y[2] = {x[0] ^ g[0], x[1] ^ g[1]};
                std::memcpy(out, y, 16);
                std::memcpy(c->reg, encrypt ? y : x, 16);
            }
            in += n;
            out += n;
            length -= n;
            continue;
        }
        if (c->gammaPos == s) {
            nextGamma(c);
        }
        // Each byte's ciphertext, y when encrypting and the input when decrypting, is kept in
        // segment until all s bytes of the gamma are used.
        while (length > 0 && c->gammaPos < s) {
            const uint8_t x = *in++;
            const uint8_t y = x ^ c->gamma[c->gammaPos];
            *out++ = y;
            c->segment[c->gammaPos++] = encrypt ? y : x;
            --length;
        }
        // Only a full segment shifts into the register; a partial one waits in segment for the
        // next call.
        if (c->gammaPos == s) {
            shiftIn(c, c->segment, s);
        }
    }
}

void processMgm(tv_crypt_cipher* c, const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
    const size_t n = c->n;
    while (length > 0) {
        if (c->gammaPos == n) {
            nextGamma(c);
        }
        // As in CFB, the ciphertext bytes collect in segment in both directions.
        while (length > 0 && c->gammaPos < n) {
            const uint8_t x = *in++;
            const uint8_t y = x ^ c->gamma[c->gammaPos];
            *out++ = y;
            c->segment[c->gammaPos++] = encrypt ? y : x;
            --length;
        }
        // Each full ciphertext block goes to mgmAbsorbBlock; a final partial block stays in
        // segment with gammaPos below n.
        if (c->gammaPos == n) {
            mgmAbsorbBlock(c, c->segment);
        }
    }
}

}  // namespace

// regLength is set before the checks, so it holds m even when setup fails with
// TV_CRYPT_ERR_INVALID_ARGUMENT or TV_CRYPT_ERR_UNSUPPORTED_MODE.
int setupMode(tv_crypt_cipher* c, const tv_crypt_mode_params* p) {
    const size_t n = c->n;
    const size_t m = p->iv_length;
    c->regLength = m;
    switch (p->mode) {
        case TV_CRYPT_MODE_ECB:
            break;
        case TV_CRYPT_MODE_CNT:
            // CNT needs a 64-bit block and an 8-byte IV; the register starts as the IV encrypted
            // once.
            if (n != 8 || m != 8) {
                return TV_CRYPT_ERR_INVALID_ARGUMENT;
            }
            encryptBlock(c, p->iv, c->reg);
            break;
        case TV_CRYPT_MODE_CTR:
            // The CTR IV fills the left half and the right half starts at zero; n = 16 takes an
            // 8-byte IV.
            if (m != n / 2) {
                return TV_CRYPT_ERR_INVALID_ARGUMENT;
            }
            std::memset(c->reg, 0, n);
            std::memcpy(c->reg, p->iv, m);
            break;
        case TV_CRYPT_MODE_CFB:
            if (m < n) {
                return TV_CRYPT_ERR_INVALID_ARGUMENT;
            }
            std::memcpy(c->reg, p->iv, m);
            break;
        case TV_CRYPT_MODE_CBC:
        case TV_CRYPT_MODE_OFB:
            // The register must hold a whole number of blocks, for example m = 16 or 24 when n =
            // 8.
            if (m < n || m % n != 0) {
                return TV_CRYPT_ERR_INVALID_ARGUMENT;
            }
            std::memcpy(c->reg, p->iv, m);
            break;
        case TV_CRYPT_MODE_MGM: {
            // The MGM nonce is exactly one block with its top bit clear.
            if (m != n || (p->iv[0] & 0x80) != 0) {
                return TV_CRYPT_ERR_INVALID_ARGUMENT;
            }
            c->mode = TV_CRYPT_MODE_MGM;
            const int rc = mgmSetup(c, p->iv, p->aad, p->aad_length);
            if (rc != TV_CRYPT_OK) {
                return rc;
            }
            break;
        }
        default:
            return TV_CRYPT_ERR_UNSUPPORTED_MODE;
    }
    // The keystream modes start with no unused gamma.
    c->gammaPos = p->mode == TV_CRYPT_MODE_CFB ? c->s : n;
    return TV_CRYPT_OK;
}

int processModeData(tv_crypt_cipher* c, const uint8_t* in, uint8_t* out, size_t length,
                    bool encrypt) {
    // ECB and CBC step through whole blocks and keep no partial state, while the other modes
    // accept any length and carry leftover gamma across calls.
    switch (c->mode) {
        case TV_CRYPT_MODE_ECB:
            processEcb(c, in, out, length, encrypt);
            break;
        case TV_CRYPT_MODE_CBC:
            processCbc(c, in, out, length, encrypt);
            break;
        case TV_CRYPT_MODE_CNT:
        case TV_CRYPT_MODE_CTR:
            processCounter(c, in, out, length);
            break;
        case TV_CRYPT_MODE_OFB:
            processOfb(c, in, out, length);
            break;
        case TV_CRYPT_MODE_CFB:
            processCfb(c, in, out, length, encrypt);
            break;
        case TV_CRYPT_MODE_MGM:
            processMgm(c, in, out, length, encrypt);
            // length is still this call's full byte count, because processMgm worked on its own
            // copy.
            c->mgmTextBytes += length;
            break;
        default:
            return TV_CRYPT_ERR_UNSUPPORTED_MODE;
    }
    return TV_CRYPT_OK;
}

}  // namespace tv_crypt
