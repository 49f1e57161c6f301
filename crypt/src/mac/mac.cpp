// MACs on a cipher object: the GOST 28147-89 imitovstavka (optional IV, CryptoPro meshing), OMAC
// (CMAC) for Magma and Kuznyechik, and OMAC-ACPKM with its ACPKM-Master key stream.
#include <cstring>

#include "../cipher/cipher_object.h"
#include "../context.h"

namespace tv_crypt {

namespace {

constexpr size_t kSubkeyOffset = 16;  // OMAC-ACPKM: K1 in the register's second block

// kStateMacRan is a flag on top of the MAC state, so it is masked off before the comparison.
bool macActive(const tv_crypt_cipher* c) {
    return (c->state & ~kStateMacRan) == kStateMac;
}

// One ACPKM-Master step: 32 bytes of key stream become the MAC key, the next n bytes K1.
int masterStep(tv_crypt_cipher* c) {
    // Encrypting zeros in place with the inner CTR cipher leaves the raw key stream in stream. Its
    // 48 bytes hold 32 + n for n up to 16.
    uint8_t stream[48] = {};
    const size_t want = 32 + c->n;
    int rc = tv_crypt_cipher_encrypt_inplace(c->inner, stream, want);
    if (rc == TV_CRYPT_OK) {
        c->keyChanges++;
        rc = setKey(c, stream);
        std::memcpy(c->reg + kSubkeyOffset, stream + 32, c->n);
    }
    wipe(stream, sizeof stream);
    return rc;
}

int changeKeyIfDue(tv_crypt_cipher* c) {
    // sectionCount and section are byte counts. A change happens once sectionCount reaches
    // section, and the count then restarts from 0.
    if (c->keyChange == kKeyChangeNone || c->sectionCount < c->section) {
        return TV_CRYPT_OK;
    }
    c->sectionCount = 0;
    if (c->keyChange == kKeyChangeAcpkmMaster) {
        return masterStep(c);
    }
    return runKeyChange(c, false);
}

// XORs a block into the running value and encrypts it (key change first when due).
int processBlock(tv_crypt_cipher* c, const uint8_t* block, bool checkChange) {
    // checkChange is false only for the last OMAC block, because final has already made that
    // block's key change before deriving its subkey.
    if (checkChange) {
        const int rc = changeKeyIfDue(c);
        if (rc != TV_CRYPT_OK) {
            return rc;
        }
    }
    // Performs a CBC-MAC step on reg: reg ^= block, then one block operation on reg. n is 8, or
    // else 16 bytes.
    if (c->n == 8) {
        uint64_t v;
        uint64_t x;
        std::memcpy(&v, c->reg, 8);
        std::memcpy(&x, block, 8);
        v ^= x;
        std::memcpy(c->reg, &v, 8);
    } else {
        uint64_t v[2];
        uint64_t x[2];
        std::memcpy(v, c->reg, 16);
        std::memcpy(x, block, 16);
        v[0] ^= x[0];
        v[1] ^= x[1];
        std::memcpy(c->reg, v, 16);
    }
    // The GOST 28147-89 family runs the imitovstavka block step instead of a full encryption.
    // kStateMacRan records that a block has run, which final checks.
    if (isGost89Family(c->algorithm)) {
        imitBlock(c, c->reg);
        c->state |= kStateMacRan;
    } else {
        encryptBlock(c, c->reg, c->reg);
    }
    c->sectionCount += c->n;
    return TV_CRYPT_OK;
}

void doubleBlock(uint8_t* b, size_t n) {
    // The block is shifted left by one bit as a big-endian bit string. carry is 0xFF when the top
    // bit was set and 0 otherwise, so the reduction constant (0x87 for 16-byte blocks, 0x1B for
    // 8-byte) is XORed in only in that case.
    const uint8_t carry = uint8_t(0 - (b[0] >> 7));
    for (size_t i = 0; i + 1 < n; ++i) {
        b[i] = uint8_t((b[i] << 1) | (b[i + 1] >> 7));
    }
    b[n - 1] = uint8_t((b[n - 1] << 1) ^ (carry & (n == 16 ? 0x87 : 0x1B)));
}

// Any failure wipes the key and the register and drops the state, so later update or final calls
// return NOT_INITIALIZED until mac_init runs again.
int fail(tv_crypt_cipher* c, int code) {
    wipeKey(c);
    wipe(c->reg, sizeof c->reg);
    c->state = kStateNone;
    return code;
}

}  // namespace

}  // namespace tv_crypt

using namespace tv_crypt;

extern "C" int tv_crypt_mac_init(tv_crypt_cipher* c, const uint8_t* key, size_t key_length,
                                 const tv_crypt_mac_params* p) {
    if (c == nullptr || key == nullptr || p == nullptr || key_length != 32) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    const size_t n = c->n;
    c->state = kStateNone;
    wipe(c->reg, sizeof c->reg);
    wipe(c->gamma, sizeof c->gamma);
    c->gammaPos = 0;
    c->sectionCount = 0;
    c->keyChanges = 0;
    c->mode = -1;
    c->s = n;
    const bool gost89 = isGost89Family(c->algorithm);
    // The test set has no key meshing of its own, as for the cipher modes.
    int change =
        gost89 && c->algorithm != TV_CRYPT_CIPHER_GOST89_TEST ? kKeyChangeMeshing : kKeyChangeNone;
    // This is the default key-change period in bytes. A non-zero p->period replaces it below.
    uint64_t period = isKuznyechik(c->algorithm) ? 4096 : 1024;
    c->keyChange = kKeyChangeNone;

    if (p->kind == TV_CRYPT_MAC_OMAC_ACPKM) {
        // Each master step consumes 32 + n bytes of key stream, so master_section must be a
        // non-zero multiple of that (48 for 16-byte blocks, 40 for 8-byte). period must be a whole
        // number of blocks. The GOST 28147-89 family is refused.
        if (gost89 || p->master_section == 0 || p->master_section % (32 + n) != 0 ||
            p->period % n != 0) {
            return TV_CRYPT_ERR_INVALID_ARGUMENT;
        }
        change = kKeyChangeAcpkmMaster;
    } else if (p->kind != TV_CRYPT_MAC_DEFAULT && p->kind != TV_CRYPT_MAC_NO_KEY_CHANGE) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (gost89) {
        // For GOST 28147-89 with the default kind, the only period that may be named is 1024.
        if (p->kind == TV_CRYPT_MAC_DEFAULT && p->period != 0 && p->period != 1024) {
            return TV_CRYPT_ERR_INVALID_ARGUMENT;
        }
        // The IV must be either 8 bytes or absent. When given, it becomes the starting value of
        // reg; otherwise reg stays zero.
        if ((p->iv != nullptr && p->iv_length != 8) || (p->iv == nullptr && p->iv_length != 0)) {
            return TV_CRYPT_ERR_INVALID_ARGUMENT;
        }
        if (p->iv != nullptr) {
            std::memcpy(c->reg, p->iv, 8);
        }
    }
    int rc;
    if (change == kKeyChangeAcpkmMaster) {
        // The inner key-stream cipher is kept on c and reused by later inits.
        if (c->inner == nullptr) {
            rc = tv_crypt_cipher_new(c->ctx, c->algorithm, &c->inner);
            if (rc != TV_CRYPT_OK) {
                return rc;
            }
        }
        // The CTR IV is n / 2 bytes of 0xFF, which is 8 bytes for 16-byte blocks and 4 for 8-byte.
        uint8_t iv[8];
        std::memset(iv, 0xFF, sizeof iv);
        tv_crypt_mode_params mp{};
        mp.mode = TV_CRYPT_MODE_CTR;
        mp.key_change = TV_CRYPT_KEY_CHANGE_ACPKM;
        mp.section_size = p->master_section;
        mp.iv = iv;
        mp.iv_length = n / 2;
        rc = tv_crypt_cipher_encrypt_init(c->inner, key, 32, &mp);
        if (rc == TV_CRYPT_OK) {
            // The first master step supplies the MAC key and K1 before any data is processed.
            rc = masterStep(c);
        }
    } else {
        rc = setKey(c, key);
    }
    if (rc != TV_CRYPT_OK) {
        return fail(c, rc);
    }
    // NO_KEY_CHANGE turns key change off, even the GOST 28147-89 meshing.
    if (p->kind == TV_CRYPT_MAC_NO_KEY_CHANGE) {
        change = kKeyChangeNone;
    } else if (p->period != 0) {
        period = p->period;
    }
    c->keyChange = change;
    c->section = period;
    c->state = kStateMac;
    return TV_CRYPT_OK;
}

extern "C" int tv_crypt_mac_update(tv_crypt_cipher* c, const uint8_t* data, size_t length) {
    if (c == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    // An empty update succeeds even with null data and before init.
    if (length == 0) {
        return TV_CRYPT_OK;
    }
    if (data == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (!macActive(c)) {
        return TV_CRYPT_ERR_NOT_INITIALIZED;
    }
    const size_t n = c->n;
    while (length > 0) {
        if (c->gammaPos == n) {
            // More input follows, so the buffered block is not the last one.
            const int rc = processBlock(c, c->gamma, true);
            if (rc != TV_CRYPT_OK) {
                return fail(c, rc);
            }
            c->gammaPos = 0;
        }
        // Whole blocks that are surely not the last go straight from the input, the 64-bit
        // ciphers' in runs up to the next key change.
        while (c->gammaPos == 0 && length > n) {
            // For 8-byte blocks without master keying, a run of blocks goes through imitBlocks or
            // cbcMacBlocks64 in one call.
            if (n == 8 && c->keyChange != kKeyChangeAcpkmMaster) {
                int rc = changeKeyIfDue(c);
                if (rc != TV_CRYPT_OK) {
                    return fail(c, rc);
                }
                // (length - 1) / 8 always leaves at least one byte for the buffer, so the last
                // block is kept back. For example, 17 bytes give 2 blocks and 16 bytes give 1.
                size_t blocks = (length - 1) / 8;
                if (c->keyChange != kKeyChangeNone) {
                    // The run stops at the next section boundary, rounded up to whole blocks:
                    // section 1024 with sectionCount 1000 allows 3 blocks. changeKeyIfDue has just
                    // left sectionCount below section, so the difference cannot wrap.
                    const uint64_t left = (c->section - c->sectionCount + 7) / 8;
                    blocks = left < blocks ? size_t(left) : blocks;
                }
                if (isGost89Family(c->algorithm)) {
                    imitBlocks(c, c->reg, data, blocks);
                    c->state |= kStateMacRan;
                } else {
                    cbcMacBlocks64(c, c->reg, data, blocks);
                }
                c->sectionCount += 8 * blocks;
                data += 8 * blocks;
                length -= 8 * blocks;
                continue;
            }
            // Other block sizes, and master keying, go one block at a time.
            const int rc = processBlock(c, data, true);
            if (rc != TV_CRYPT_OK) {
                return fail(c, rc);
            }
            data += n;
            length -= n;
        }
        // The remaining tail is copied into gamma and waits there for more input or for final.
        const size_t take = length < n - c->gammaPos ? length : n - c->gammaPos;
        std::memcpy(c->gamma + c->gammaPos, data, take);
        c->gammaPos += take;
        data += take;
        length -= take;
    }
    return TV_CRYPT_OK;
}

extern "C" int tv_crypt_mac_final(tv_crypt_cipher* c, uint8_t* out, size_t* length) {
    if (c == nullptr || length == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (!macActive(c)) {
        return TV_CRYPT_ERR_NOT_INITIALIZED;
    }
    const size_t n = c->n;
    // A null out only asks for the tag size.
    if (out == nullptr) {
        *length = n;
        return TV_CRYPT_OK;
    }
    if (*length == 0) {
        *length = n;
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    // A shorter buffer receives a truncated tag made of the first *length bytes.
    const size_t want = *length < n ? *length : n;
    int rc = TV_CRYPT_OK;
    if (isGost89Family(c->algorithm) && (c->state & kStateMacRan) == 0 && c->gammaPos == 0) {
        // An empty message has no block to run: the MAC is the starting value (zero, or the IV),
        // as libgcrypt and GnuTLS give it.
    } else if (isGost89Family(c->algorithm)) {
        // A partial last block is padded with zeros.
        std::memset(c->gamma + c->gammaPos, 0, n - c->gammaPos);
        // If no block has run yet, meaning the message is 1 to 8 bytes, the padded block is
        // processed and then a zero block, so a short message gets two block steps.
        if ((c->state & kStateMacRan) == 0) {
            rc = processBlock(c, c->gamma, true);
            std::memset(c->gamma, 0, n);
        }
        if (rc == TV_CRYPT_OK) {
            rc = processBlock(c, c->gamma, true);
        }
    } else {
        // A full last block is XORed with K1. A partial block is padded with 0x80 and zeros and
        // XORed with K2 = double(K1).
        const bool full = c->gammaPos == n;
        if (!full) {
            c->gamma[c->gammaPos] = 0x80;
            std::memset(c->gamma + c->gammaPos + 1, 0, n - c->gammaPos - 1);
        }
        // The key change due for the last block is made before the subkey is taken, so the subkey
        // comes from the key that processes that block.
        rc = changeKeyIfDue(c);
        if (rc == TV_CRYPT_OK) {
            uint8_t subkey[16] = {};
            if (c->keyChange == kKeyChangeAcpkmMaster) {
                std::memcpy(subkey, c->reg + kSubkeyOffset, n);
            } else {
                // Without master keying, K1 = double(E_K(0)).
                encryptBlock(c, subkey, subkey);
                doubleBlock(subkey, n);
            }
            if (!full) {
                doubleBlock(subkey, n);
            }
            for (size_t i = 0; i < n; ++i) {
                c->gamma[i] ^= subkey[i];
            }
            wipe(subkey, sizeof subkey);
            rc = processBlock(c, c->gamma, false);
        }
    }
    if (rc != TV_CRYPT_OK) {
        return fail(c, rc);
    }
    // The tag is the first want bytes of reg. Afterwards reg and gamma are wiped and the state is
    // reset, so a new message needs mac_init.
    std::memcpy(out, c->reg, want);
    *length = want;
    wipe(c->reg, sizeof c->reg);
    wipe(c->gamma, sizeof c->gamma);
    c->gammaPos = 0;
    c->state = kStateNone;
    return TV_CRYPT_OK;
}
