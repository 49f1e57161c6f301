// The tv_crypt cipher object and the internal operations that the modes, the MACs and the key
// wrap share: block encryption through the masked schedule, key setting and key changes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../../tv_crypt.h"
#include "block.h"

namespace tv_crypt {

enum CipherState : int {
    kStateNone = 0,
    kStateEncrypt = 3,
    kStateDecrypt = 5,
    kStateMac = 9,
    kStateMacRan = 16,  // MAC flag: the GOST 28147-89 16-round function has run
};

enum KeyChange : int {
    kKeyChangeNone = 0,
    kKeyChangeMeshing = 1,
    kKeyChangeAcpkm = 2,
    kKeyChangeAcpkmMaster = 3,  // OMAC-ACPKM
};

// Separately allocated key schedule of the 64-bit ciphers.
struct Gost89Schedule {
    const block::Gost89Tables* tables;  // shared, per S-box
    block::Gost89MaskedKey key;
    uint8_t masks[block::kGost89MaskBytes];
};

struct KuzSchedule {
    block::KuzMaskedKey key;
    uint8_t masks[block::kKuzMaskBytes];
};

}  // namespace tv_crypt

struct tv_crypt_cipher {
    uint8_t reg[64];  // IV, feedback register or counter; MAC: running value, OMAC-ACPKM K1 at 16
    void* schedule;
    int mode;
    int keyChange;        // tv_crypt::KeyChange
    uint8_t gamma[16];    // unused keystream; MAC: the buffered last block
    size_t gammaPos;      // next unused keystream byte; MAC: fill of the buffered block
    uint8_t segment[16];  // CFB: ciphertext of the current segment; MGM: current ciphertext block
    size_t n;
    size_t s;
    size_t regLength;
    size_t mMinusS;
    uint64_t section;
    uint64_t sectionCount;
    unsigned keyChanges;
    int state;
    int algorithm;
    tv_crypt_ctx* ctx;
    tv_crypt_cipher* inner;  // OMAC-ACPKM: the ACPKM-Master key stream
    // MGM
    uint8_t mgmAuth[16];  // authentication counter Z
    uint8_t mgmSum[16];
    uint64_t mgmAadBytes;
    uint64_t mgmTextBytes;
};

namespace tv_crypt {

inline bool isGost89Family(int algorithm) {
    return algorithm >= TV_CRYPT_CIPHER_GOST89_Z && algorithm <= TV_CRYPT_CIPHER_GOST89_TEST;
}
inline bool isMagma(int algorithm) {
    return algorithm == 32;
}
inline bool isKuznyechik(int algorithm) {
    return algorithm == 48;
}

void encryptBlock(const tv_crypt_cipher* c, const uint8_t* in, uint8_t* out);
void decryptBlock(const tv_crypt_cipher* c, const uint8_t* in, uint8_t* out);
// Four consecutive 64-bit blocks (32 bytes) at once; 64-bit ciphers only.
void decryptFourBlocks64(const tv_crypt_cipher* c, const uint8_t* in, uint8_t* out);
// Two consecutive 64-bit blocks (16 bytes) at once; 64-bit ciphers only.
void encryptTwoBlocks64(const tv_crypt_cipher* c, const uint8_t* in, uint8_t* out);
// 16-round GOST 28147-89 function on the 8-byte running value (imitovstavka).
void imitBlock(const tv_crypt_cipher* c, uint8_t value[8]);
// Whole 64-bit blocks chained through the 8-byte `value` with the halves kept in registers: the
// imitovstavka, CBC-MAC and full-segment CFB (value: the last ciphertext block).
void imitBlocks(const tv_crypt_cipher* c, uint8_t value[8], const uint8_t* in, size_t blocks);
void cbcMacBlocks64(const tv_crypt_cipher* c, uint8_t value[8], const uint8_t* in, size_t blocks);
void cfbBlocks64(const tv_crypt_cipher* c, bool encrypt, uint8_t value[8], const uint8_t* in,
                 uint8_t* out, size_t blocks);

// Sets a 32-byte key; draws fresh masks when the key-change counter is a multiple of 8.
int setKey(tv_crypt_cipher* c, const uint8_t key[32]);
// Wipes the key shares, masks and selectors.
void wipeKey(tv_crypt_cipher* c);
// Runs the installed key change (meshing or ACPKM); `forCipher` re-encrypts the register's first
// block after CryptoPro meshing, as the cipher modes need and the imitovstavka must not do.
int runKeyChange(tv_crypt_cipher* c, bool forCipher);

// Mode processing of `length` bytes within one key section (modes.cpp).
int processModeData(tv_crypt_cipher* c, const uint8_t* in, uint8_t* out, size_t length,
                    bool encrypt);
// Mode set-up after the key: fills the register from the IV (modes.cpp). Result code.
int setupMode(tv_crypt_cipher* c, const tv_crypt_mode_params* params);

// MGM pieces (mgm.cpp).
int mgmSetup(tv_crypt_cipher* c, const uint8_t* nonce, const uint8_t* aad, size_t aadLength);
void mgmAbsorbBlock(tv_crypt_cipher* c, const uint8_t* block);

}  // namespace tv_crypt
