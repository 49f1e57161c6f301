// OpenSSL identifiers → tv_crypt identifiers (curves, digests, GOST 28147-89 parameter sets,
// cipher modes) and the TLSTREE masks per cipher. Used by keys, digests, MACs and crypters.
#pragma once

#include <cstdint>

int tv_eng_curve_nid_to_crypt(int nid);
int tv_eng_digest_nid_to_crypt(int nid);
int tv_eng_cipher_param_nid_to_crypt(int nid);
// Whether a GOST 28147-89 parameter set NID is one a MAC key may name: CryptoPro-A to -D, TC26-Z
// and the test set (which has no key meshing; tv_crypt's default MAC follows the set).
bool tv_eng_cipher_param_nid_known(int nid);
// flags: EVP cipher flags (mode bits); gostCounter: OFB means the GOST 28147-89 counter mode.
int tv_eng_cipher_mode_to_crypt(unsigned long flags, bool gostCounter);
// Three masks C1, C2, C3 of RFC 9189: Magma's for identifier 32, Kuznyechik's otherwise.
const uint64_t* tv_eng_tlstree_masks(int cipher);
